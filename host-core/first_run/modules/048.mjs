import "d3-array@3.2.4?target=es2020";
import "d3-interpolate@3.0.1?target=es2020";
import "d3-format@3.1.2?target=es2020";
import "d3-time@3.1.0?target=es2020";
import "d3-time-format@4.1.0?target=es2020";
export * from "d3-scale@4.0.2/es2020/d3-scale.mjs";
