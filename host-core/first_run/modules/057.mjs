export * from "d3-format@3.1.2/es2020/d3-format.mjs";
