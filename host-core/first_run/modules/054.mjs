export * from "d3-color@3.1.0/es2020/d3-color.mjs";
