export * from "reselect@5.3.0/es2020/reselect.mjs";
