var q=Object.create;var p=Object.defineProperty;var A=Object.getOwnPropertyDescriptor;var B=Object.getOwnPropertyNames;var C=Object.getPrototypeOf,F=Object.prototype.hasOwnProperty;var O=(r,e,u)=>()=>{if(u)throw u[0];try{return r&&(e=r(r=0)),e}catch(o){throw u=[o],o}};var x=(r,e)=>()=>{try{return e||r((e={exports:{}}).exports,e),e.exports}catch(u){throw e=0,u}},N=(r,e)=>{for(var u in e)p(r,u,{get:e[u],enumerable:!0})},b=(r,e,u,o)=>{if(e&&typeof e=="object"||typeof e=="function")for(let t of B(e))!F.call(r,t)&&t!==u&&p(r,t,{get:()=>e[t],enumerable:!(o=A(e,t))||o.enumerable});return r},f=(r,e,u)=>(b(r,e,"default"),u&&b(u,e,"default")),H=(r,e,u)=>(u=r!=null?q(C(r)):{},b(e||!r||!r.__esModule?p(u,"default",{value:r,enumerable:!0}):u,r)),W=r=>b(p({},"__esModule",{value:!0}),r);var l={};N(l,{default:()=>J});import*as V from"react@19.2.0/es2020/react.mjs";import*as g from"react@19.2.0/es2020/react.mjs";var J,w=O(()=>{f(l,g);J=V.default!==void 0?V.default:V});var m={};N(m,{default:()=>K});import*as j from"use-sync-external-store@1.6.0/es2020/shim.mjs";import*as S from"use-sync-external-store@1.6.0/es2020/shim.mjs";var K,G=O(()=>{f(m,S);K=j.default!==void 0?j.default:j});var _=x(I=>{"use strict";var y=(w(),W(l)),L=(G(),W(m));function P(r,e){return r===e&&(r!==0||1/r===1/e)||r!==r&&e!==e}var Q=typeof Object.is=="function"?Object.is:P,T=L.useSyncExternalStore,U=y.useRef,X=y.useEffect,Y=y.useMemo,Z=y.useDebugValue;I.useSyncExternalStoreWithSelector=function(r,e,u,o,t){var a=U(null);if(a.current===null){var n={hasValue:!1,value:null};a.current=n}else n=a.current;a=Y(function(){function R(i){if(!z){if(z=!0,d=i,i=o(i),t!==void 0&&n.hasValue){var c=n.value;if(t(c,i))return v=c}return v=i}if(c=v,Q(d,i))return c;var M=o(i);return t!==void 0&&t(c,M)?(d=i,c):(d=i,v=M)}var z=!1,d,v,D=u===void 0?null:u;return[function(){return R(e())},D===null?void 0:function(){return R(D())}]},[e,u,o,t]);var s=T(r,a[0],a[1]);return X(function(){n.hasValue=!0,n.value=s},[s]),Z(s),s}});var k=x((re,h)=>{"use strict";h.exports=_()});var E=H(k()),{useSyncExternalStoreWithSelector:ue}=E.default,te=E.default;export{te as default,ue as useSyncExternalStoreWithSelector};
/*! Bundled license information:

use-sync-external-store/cjs/use-sync-external-store-shim/with-selector.production.js:
  (**
   * @license React
   * use-sync-external-store-shim/with-selector.production.js
   *
   * Copyright (c) Meta Platforms, Inc. and affiliates.
   *
   * This source code is licensed under the MIT license found in the
   * LICENSE file in the root directory of this source tree.
   *)
*/
