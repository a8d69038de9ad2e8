export * from "d3-path@3.1.0/es2020/d3-path.mjs";
