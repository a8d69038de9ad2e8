import "d3-color@3.1.0?target=es2020";
export * from "d3-interpolate@3.0.1/es2020/d3-interpolate.mjs";
