export*from"d3-scale@^4.0.2?target=es2020";
