export * from "redux@5.0.1/es2020/redux.mjs";
