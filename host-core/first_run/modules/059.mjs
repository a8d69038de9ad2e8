import "d3-array@3.2.4?target=es2020";
export * from "d3-time@3.1.0/es2020/d3-time.mjs";
