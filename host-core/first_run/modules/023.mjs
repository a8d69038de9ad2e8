export * from "reselect@5.2.0/es2020/reselect.mjs";
