// The input schema of a tool: JSON Schema (dialect 2020-12) made from its
// request type's JSON form (requests.hpp) and the type's descriptions, so
// that what the schema promises is what the reader accepts. Properties stand
// in declaration order, each with its description; required members are
// listed under "required"; an optional member accepts null and defaults to
// it (a three-state member, whose null means something, has no default); a
// list defaults to the empty list and accepts only a list; nested records are
// named definitions under "$defs", referred to from the properties, and so
// are untagged choices ("anyOf" their forms, each with a title).
//
// `input_schema<T>()` makes each type's schema once, on first need, and keeps
// it for the life of the program; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/json/json.hpp"
#include "corvane/mcp_tools/tools/requests.hpp"

namespace corvane::mcp_tools::tools {

inline constexpr std::string_view schema_dialect = "https://json-schema.org/draft/2020-12/schema";

namespace schema_detail {

template <class T>
concept described_record = json::declared_record<T> && requires { Described<T>::members; };

template <class T>
concept described_choice = json::declared_untagged<T> && requires { Described<T>::forms; };

// The descriptions of `T` name its JSON form's keys, in the same order.
template <class T, std::size_t... I>
consteval bool lines_up(std::index_sequence<I...>) {
  return Described<T>::members.size() == sizeof...(I) &&
         ((json::get<I>(json::Record<T>::members).key == Described<T>::members[I].key) && ...);
}

template <class T>
constexpr auto member_indices = std::make_index_sequence<std::tuple_size_v<
    std::remove_cvref_t<decltype(json::Record<T>::members)>>>{};

template <class T>
struct is_list : std::false_type {};
template <class X>
struct is_list<std::vector<X>> : std::true_type {};

template <class T>
struct is_map_of_values : std::false_type {};
template <>
struct is_map_of_values<std::map<std::string, json::Value>> : std::true_type {};

template <class T>
struct is_three_state : std::false_type {};
template <class X>
struct is_three_state<std::optional<std::optional<X>>> : std::true_type {};

template <class T>
json::Object object_schema(json::Object& definitions);
template <class T>
json::Object choice_schema(json::Object& definitions);

// The schema named `name` among the definitions, made by `make` on first
// need, and the reference to it.
template <class Make>
json::Object named(json::Object& definitions, std::string_view name, Make make) {
  const std::string key(name);
  if (!definitions.contains(key)) {
    definitions.emplace(key, json::Value());  // holds the place, and stops a type that holds itself
    *definitions.find(key) = make();
  }
  return json::Object{{"$ref", "#/$defs/" + key}};
}

// The schema of one value of type `M`.
template <class M>
json::Object shape(json::Object& definitions) {
  if constexpr (std::is_same_v<M, std::string> || json::string_wrapper<M>) {
    return json::Object{{"type", "string"}};
  } else if constexpr (std::is_same_v<M, bool>) {
    return json::Object{{"type", "boolean"}};
  } else if constexpr (std::is_same_v<M, double>) {
    return json::Object{{"type", "number"}, {"format", "double"}};
  } else if constexpr (std::is_same_v<M, std::uint32_t>) {
    return json::Object{{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}};
  } else if constexpr (std::is_same_v<M, std::uint64_t>) {
    return json::Object{{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}};
  } else if constexpr (std::is_same_v<M, json::Value>) {
    return json::Object{};  // any JSON value
  } else if constexpr (is_map_of_values<M>::value) {
    return json::Object{{"type", "object"}, {"additionalProperties", true}};
  } else if constexpr (described_record<M>) {
    return named(definitions, json::Record<M>::name, [&] { return object_schema<M>(definitions); });
  } else if constexpr (described_choice<M>) {
    return named(definitions, json::Untagged<M>::name, [&] { return choice_schema<M>(definitions); });
  } else if constexpr (is_list<M>::value) {
    return json::Object{{"type", "array"}, {"items", shape<typename M::value_type>(definitions)}};
  } else {
    static_assert(sizeof(M) == 0, "no schema is declared for this member type");
  }
}

// The same schema, also accepting null (a schema of any value already does).
inline json::Object or_null(json::Object shape) {
  if (shape.empty()) return shape;
  if (json::Value* type = shape.find("type"); type != nullptr && type->is_string()) {
    *type = json::Array{std::move(*type), "null"};
    return shape;
  }
  return json::Object{{"anyOf", json::Array{std::move(shape), json::Object{{"type", "null"}}}}};
}

template <class T, std::size_t I>
void add_property(json::Object& properties, json::Array& required, json::Object& definitions) {
  constexpr const auto& member = json::get<I>(json::Record<T>::members);
  using Member = std::remove_cvref_t<decltype(member)>;
  using M = typename Member::type;
  json::Object property{{"description", Described<T>::members[I].description}};
  json::Object value;
  if constexpr (Member::rule == json::Rule::optional || Member::rule == json::Rule::nullable) {
    using X = typename M::value_type;
    if constexpr (is_three_state<M>::value) {
      value = or_null(shape<typename X::value_type>(definitions));
    } else {
      value = or_null(shape<X>(definitions));
    }
  } else {
    value = shape<M>(definitions);
  }
  for (auto& [key, part] : value) property.emplace(key, std::move(part));
  if constexpr (Member::rule == json::Rule::required) {
    required.emplace_back(member.key);
  } else if constexpr (Member::rule == json::Rule::defaulted || Member::rule == json::Rule::omit_default) {
    property.emplace("default", json::to_value(member.default_value()));
  } else if constexpr (!is_three_state<M>::value) {
    property.emplace("default", nullptr);
  }
  properties.emplace(std::string(member.key), std::move(property));
}

template <class T>
json::Object object_schema(json::Object& definitions) {
  static_assert(lines_up<T>(member_indices<T>), "the descriptions do not follow the members of the JSON form");
  json::Object properties;
  json::Array required;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (add_property<T, I>(properties, required, definitions), ...);
  }(member_indices<T>);
  json::Object schema;
  if (!Described<T>::about.empty()) schema.emplace("description", Described<T>::about);
  schema.emplace("type", "object");
  schema.emplace("properties", std::move(properties));
  if (!required.empty()) schema.emplace("required", std::move(required));
  return schema;
}

// An untagged choice: each form, in order, with its title and description;
// a record form stands inline, not as a definition of its own.
template <class T>
json::Object choice_schema(json::Object& definitions) {
  using Base = json::detail::base_variant_t<T>;
  static_assert(std::variant_size_v<Base> == Described<T>::forms.size(), "a choice's forms are not all described");
  json::Array forms;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          using Form = std::variant_alternative_t<I, Base>;
          json::Object form{{"title", Described<T>::forms[I].title},
                            {"description", Described<T>::forms[I].description}};
          json::Object body;
          if constexpr (described_record<Form>) {
            body = object_schema<Form>(definitions);
          } else {
            body = shape<Form>(definitions);
          }
          for (auto& [key, part] : body) form.emplace(key, std::move(part));
          forms.emplace_back(std::move(form));
        }(),
        ...);
  }(std::make_index_sequence<std::variant_size_v<Base>>{});
  json::Object schema;
  if (!Described<T>::about.empty()) schema.emplace("description", Described<T>::about);
  schema.emplace("anyOf", std::move(forms));
  return schema;
}

template <class T>
json::Value make_input_schema() {
  json::Object definitions;
  json::Object body = object_schema<T>(definitions);
  json::Object schema{{"$schema", schema_dialect}, {"title", json::Record<T>::name}};
  for (auto& [key, part] : body) schema.emplace(key, std::move(part));
  if (!definitions.empty()) schema.emplace("$defs", std::move(definitions));
  return schema;
}

}  // namespace schema_detail

// The input schema of request type `T`, an object schema; made once.
template <schema_detail::described_record T>
const json::Value& input_schema() {
  static const json::Value schema = schema_detail::make_input_schema<T>();
  return schema;
}

}  // namespace corvane::mcp_tools::tools
