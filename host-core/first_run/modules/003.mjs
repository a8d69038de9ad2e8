export * from "scheduler@0.27.0/es2020/scheduler.mjs";
export { default } from "scheduler@0.27.0/es2020/scheduler.mjs";
