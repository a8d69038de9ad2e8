import "d3-scale@^4.0.2?target=es2020";
export * from "victory-vendor@37.3.6/es2020/d3-scale.mjs";
