// The table a declaration lists its members or variants in:
//   static constexpr auto members = Table{required("id", &T::id), ...};
// A plain constexpr aggregate of indexed cells. std::tuple also serves, but it costs
// several times more to compile, and every protocol header declares dozens of tables.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace corvane::json {

namespace detail {

template <std::size_t I, class T>
struct TableCell {
  T value;
};

template <class Indices, class... T>
struct TableCells;

template <std::size_t... I, class... T>
struct TableCells<std::index_sequence<I...>, T...> : TableCell<I, T>... {
  constexpr TableCells(const T&... v) : TableCell<I, T>{v}... {}
};

// Picks the one base cell with index I.
template <std::size_t I, class T>
constexpr const T& cell(const TableCell<I, T>& c) {
  return c.value;
}

template <std::size_t I, class T>
T cell_type(const TableCell<I, T>&);

}  // namespace detail

template <class... T>
struct Table : detail::TableCells<std::index_sequence_for<T...>, T...> {
  using detail::TableCells<std::index_sequence_for<T...>, T...>::TableCells;
};

template <class... T>
Table(T...) -> Table<T...>;

template <std::size_t I, class... T>
constexpr const auto& get(const Table<T...>& table) {
  return detail::cell<I>(table);
}

template <std::size_t I, class... T>
constexpr const auto& get(const std::tuple<T...>& table) {
  return std::get<I>(table);
}

}  // namespace corvane::json

template <class... T>
struct std::tuple_size<corvane::json::Table<T...>> : std::integral_constant<std::size_t, sizeof...(T)> {};

template <std::size_t I, class... T>
struct std::tuple_element<I, corvane::json::Table<T...>> {
  using type = decltype(corvane::json::detail::cell_type<I>(std::declval<const corvane::json::Table<T...>&>()));
};
