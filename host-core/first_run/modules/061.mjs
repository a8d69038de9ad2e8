import "d3-time@3.1.0?target=es2020";
export * from "d3-time-format@4.1.0/es2020/d3-time-format.mjs";
