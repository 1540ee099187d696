// The role table. Rows are matched in order: the first whose role name matches and whose
// state condition holds gives the mapped role.
#include "atspi/roles.h"

#include <array>

namespace platform::atspi {
namespace {

enum class When : std::uint8_t { always, editable, multi_line, otherwise };

struct Row {
  std::string_view role_name;
  When when;
  std::string_view role;
  std::string_view subrole;  // empty: none
};

// An entry ("text" is GTK's name for both an entry and a text view) is single-line unless
// it says multi-line; a terminal takes typed text whatever its states say.
constexpr std::array kRows = {
    Row{"password text", When::always, "AXTextField", "AXSecureTextField"},
    Row{"text", When::multi_line, "AXTextArea", ""},
    Row{"text", When::editable, "AXTextField", ""},
    Row{"text", When::otherwise, "AXStaticText", ""},
    Row{"entry", When::multi_line, "AXTextArea", ""},
    Row{"entry", When::editable, "AXTextField", ""},
    Row{"entry", When::otherwise, "AXStaticText", ""},
    Row{"spin button", When::editable, "AXTextField", ""},
    Row{"spin button", When::otherwise, "AXIncrementor", ""},
    Row{"terminal", When::always, "AXTextArea", ""},
    Row{"paragraph", When::editable, "AXTextArea", ""},
    Row{"document text", When::editable, "AXTextArea", ""},
    Row{"document frame", When::editable, "AXTextArea", ""},
    Row{"document web", When::editable, "AXTextArea", ""},
    Row{"document email", When::editable, "AXTextArea", ""},
    Row{"paragraph", When::otherwise, "AXGroup", ""},
    Row{"document text", When::otherwise, "AXGroup", ""},
    Row{"document frame", When::otherwise, "AXGroup", ""},
    Row{"document web", When::otherwise, "AXWebArea", ""},
    Row{"document email", When::otherwise, "AXGroup", ""},
    Row{"combo box", When::editable, "AXComboBox", ""},
    Row{"combo box", When::otherwise, "AXPopUpButton", ""},
    Row{"frame", When::always, "AXWindow", "AXStandardWindow"},
    Row{"dialog", When::always, "AXWindow", "AXDialog"},
    Row{"alert", When::always, "AXWindow", "AXDialog"},
    Row{"file chooser", When::always, "AXWindow", "AXDialog"},
    Row{"window", When::always, "AXWindow", ""},
    Row{"push button", When::always, "AXButton", ""},
    Row{"toggle button", When::always, "AXCheckBox", "AXToggle"},
    Row{"check box", When::always, "AXCheckBox", ""},
    Row{"radio button", When::always, "AXRadioButton", ""},
    Row{"label", When::always, "AXStaticText", ""},
    Row{"static", When::always, "AXStaticText", ""},
    Row{"link", When::always, "AXLink", ""},
    Row{"image", When::always, "AXImage", ""},
    Row{"list", When::always, "AXList", ""},
    Row{"list box", When::always, "AXList", ""},
    Row{"list item", When::always, "AXRow", ""},
    Row{"table", When::always, "AXTable", ""},
    Row{"tree table", When::always, "AXOutline", ""},
    Row{"tree", When::always, "AXOutline", ""},
    Row{"table row", When::always, "AXRow", ""},
    Row{"tree item", When::always, "AXRow", ""},
    Row{"table cell", When::always, "AXCell", ""},
    Row{"menu bar", When::always, "AXMenuBar", ""},
    Row{"menu", When::always, "AXMenu", ""},
    Row{"menu item", When::always, "AXMenuItem", ""},
    Row{"slider", When::always, "AXSlider", ""},
    Row{"scroll bar", When::always, "AXScrollBar", ""},
    Row{"tool bar", When::always, "AXToolbar", ""},
    Row{"page tab list", When::always, "AXTabGroup", ""},
    Row{"panel", When::always, "AXGroup", ""},
    Row{"filler", When::always, "AXGroup", ""},
};

bool holds(When when, std::uint64_t states) {
  switch (when) {
    case When::always:
    case When::otherwise: return true;
    case When::editable: return has(states, State::editable) && !has(states, State::read_only);
    case When::multi_line:
      return has(states, State::editable) && !has(states, State::read_only) && has(states, State::multi_line);
  }
  return false;
}

}  // namespace

MappedRole map_role(std::string_view role_name, std::uint64_t states) {
  for (const auto& row : kRows) {
    if (row.role_name != role_name || !holds(row.when, states)) continue;
    MappedRole out{std::string(row.role)};
    if (!row.subrole.empty()) out.subrole = std::string(row.subrole);
    return out;
  }
  return MappedRole{"AXUnknown"};
}

bool is_secure(std::string_view role_name) { return role_name == "password text"; }

bool value_settable(std::string_view role_name, std::uint64_t states, bool has_editable_text) {
  return !is_secure(role_name) && has_editable_text && has(states, State::editable) &&
         !has(states, State::read_only);
}

}  // namespace platform::atspi
