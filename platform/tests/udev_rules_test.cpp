// The udev rules that give a normal user the keyboards' HID interfaces, and the README's
// command that installs them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {
namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UdevRules, TheReadmeInstallsRulesThatAdmitEveryDeviceOnBothBuses) {
  const std::filesystem::path source = MURMEX_SOURCE_DIR;
  // The README's install command names the rules file.
  std::string command;
  std::istringstream readme(file_text(source / "README.md"));
  for (std::string line; std::getline(readme, line);) {
    if (line.find("/etc/udev/rules.d/") != std::string::npos) command = line;
  }
  ASSERT_NE(command, "") << "no install command in the README";
  EXPECT_NE(command.find("udevadm control --reload"), std::string::npos);
  const auto at = command.find("tools/udev/");
  ASSERT_NE(at, std::string::npos) << command;
  const std::string file = command.substr(at, command.find(' ', at) - at);
  const std::string rules = file_text(source / file);
  ASSERT_NE(rules, "") << file;

  struct Id {
    const char* usb;        // ATTRS{idVendor}, ATTRS{idProduct} text
    const char* bluetooth;  // the HID parent's name on bus 0005
  };
  const Id ids[] = {{"ATTRS{idVendor}==\"28e9\", ATTRS{idProduct}==\"3297\"", "KERNELS==\"0005:28E9:3297.*\""},
                    {"ATTRS{idVendor}==\"28e9\", ATTRS{idProduct}==\"3000\"", "KERNELS==\"0005:28E9:3000.*\""},
                    {"ATTRS{idVendor}==\"1d50\", ATTRS{idProduct}==\"615e\"", "KERNELS==\"0005:1D50:615E.*\""},
                    {"ATTRS{idVendor}==\"2717\", ATTRS{idProduct}==\"32b8\"", "KERNELS==\"0005:2717:32B8.*\""},
                    {"ATTRS{idVendor}==\"046d\", ATTRS{idProduct}==\"c055\"", "KERNELS==\"0005:046D:C055.*\""}};
  constexpr std::string_view kAccess = ", TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"";
  for (const auto& id : ids) {
    for (const char* match : {id.usb, id.bluetooth}) {
      const std::string rule = std::string("SUBSYSTEM==\"hidraw\", ") + match + std::string(kAccess);
      EXPECT_NE(rules.find(rule + "\n"), std::string::npos) << rule;
    }
  }
  // A ZMK keyboard's serial port goes to the seat's user, its group left as the
  // distribution has it; the install command applies the rules to ttys as well.
  const std::string tty = "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"1d50\", ATTRS{idProduct}==\"615e\", TAG+=\"uaccess\"";
  EXPECT_NE(rules.find(tty + "\n"), std::string::npos);
  EXPECT_NE(command.find("--subsystem-match=tty"), std::string::npos) << command;
  // Every rule line is one of these: nothing else is opened up.
  std::istringstream lines(rules);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    ++count;
    EXPECT_TRUE((line.starts_with("SUBSYSTEM==\"hidraw\", ") && line.ends_with(kAccess)) || line == tty) << line;
  }
  EXPECT_EQ(count, 2 * std::size(ids) + 1);
  const std::string readme_text = file_text(source / "README.md");
  EXPECT_NE(readme_text.find("`dialout`"), std::string::npos);
  EXPECT_NE(readme_text.find("`uucp`"), std::string::npos);
}

}  // namespace
}  // namespace platform
