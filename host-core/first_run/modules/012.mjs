import "d3-shape@^3.1.0?target=es2020";
export * from "victory-vendor@37.3.6/es2020/d3-shape.mjs";
