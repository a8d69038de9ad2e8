import "internmap@2.0.3?target=es2020";
export * from "d3-array@3.2.4/es2020/d3-array.mjs";
