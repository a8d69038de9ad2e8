export*from"d3-shape@^3.1.0?target=es2020";
