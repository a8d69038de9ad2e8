import "d3-path@^3.1.0?target=es2020";
export * from "d3-shape@3.2.0/es2020/d3-shape.mjs";
