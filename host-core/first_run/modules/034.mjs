export * from "redux-thunk@3.1.0/es2020/redux-thunk.mjs";
