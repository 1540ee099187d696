// HTTP header lists: ordered, repeated names allowed, names compared without
// regard to ASCII case.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::http {

// An ordered list of header fields as they are sent or were received. Adding
// never replaces: a name may appear several times. A plain value type.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}
  explicit Headers(std::vector<Field> fields) : fields_(std::move(fields)) {}

  // Appends a field after the ones already present.
  void add(std::string name, std::string value);
  // Removes every field named `name`, then appends one with `value`.
  void set(std::string name, std::string value);
  // Removes every field named `name`; returns how many were removed.
  std::size_t remove(std::string_view name);

  // The value of the first field named `name`, if any.
  [[nodiscard]] std::optional<std::string_view> get(std::string_view name) const;
  // The values of every field named `name`, in order.
  [[nodiscard]] std::vector<std::string_view> get_all(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return get(name).has_value(); }

  [[nodiscard]] const std::vector<Field>& fields() const { return fields_; }
  [[nodiscard]] std::size_t size() const { return fields_.size(); }
  [[nodiscard]] bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Field> fields_;
};

// True when `a` and `b` are equal ignoring ASCII case (header names, tokens).
[[nodiscard]] bool iequals(std::string_view a, std::string_view b);

}  // namespace base::http
