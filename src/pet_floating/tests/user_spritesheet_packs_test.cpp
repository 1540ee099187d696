// User pet packs on disk with real PNG and WebP images: defaults, validation messages,
// safe image paths, manifest normalisation that keeps the user's keys, and the order.
#include "app_lib/pet_floating/user_spritesheet_packs.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "base/log/testing/capture_sink.h"
#include "pet_fixture.h"

namespace app_lib::pet_floating {
namespace {

namespace fs = std::filesystem;

// A 1 x 1 RGBA PNG and a 1 x 1 lossless WebP.
constexpr std::array<unsigned char, 70> kPng = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
    0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x64, 0x60, 0xf8, 0x5f, 0x0f, 0x00, 0x02, 0x87, 0x01, 0x80,
    0xeb, 0x47, 0xba, 0x92, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
constexpr std::array<unsigned char, 34> kWebp = {0x52, 0x49, 0x46, 0x46, 0x1a, 0x00, 0x00, 0x00, 0x57, 0x45, 0x42, 0x50,
                                                 0x56, 0x50, 0x38, 0x4c, 0x0d, 0x00, 0x00, 0x00, 0x2f, 0x00, 0x00, 0x00,
                                                 0x10, 0x07, 0x10, 0x11, 0x11, 0x88, 0x88, 0xfe, 0x07, 0x00};

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}
template <std::size_t N>
void write_image(const fs::path& path, const std::array<unsigned char, N>& bytes) {
  write(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}
std::string read(const fs::path& path) {
  std::ostringstream out;
  out << std::ifstream(path, std::ios::binary).rdbuf();
  return out.str();
}

class PetPacksTest : public testing::PetTest {
 protected:
  fs::path folder() const { return home.paths().data_dir() / std::string(kAppIdentifier) / "pet" / "spritesheet"; }
  fs::path pack(std::string_view id, std::string_view manifest, std::string_view image = "spritesheet.webp") {
    const fs::path dir = folder() / std::string(id);
    write(dir / "pet.json", manifest);
    if (!image.empty()) {
      if (image.ends_with(".webp")) {
        write_image(dir / std::string(image), kWebp);
      } else {
        write_image(dir / std::string(image), kPng);
      }
    }
    return dir;
  }
  std::vector<UserSpritesheetPetPack> list() {
    auto listed = list_user_spritesheet_pet_packs(handle());
    EXPECT_TRUE(listed) << listed.error();
    return listed.value_or(std::vector<UserSpritesheetPetPack>{});
  }
};

TEST_F(PetPacksTest, AnEmptyFolderIsCreatedAndListsNothing) {
  EXPECT_FALSE(fs::exists(folder()));
  auto listed = invoke("list_user_spritesheet_pet_packs");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, base::json::Value::array());
  EXPECT_TRUE(fs::is_directory(folder()));
}

TEST_F(PetPacksTest, AnEmptyManifestGetsTheDefaultsAndIsRewrittenOnce) {
  const fs::path dir = pack("cute-fox", "{}");
  auto packs = list();
  ASSERT_EQ(packs.size(), 1u);
  const auto& p = packs[0];
  EXPECT_EQ(p.id, "user:cute-fox");
  EXPECT_EQ(p.manifest_id, "cute-fox");
  EXPECT_EQ(p.name, "Cute Fox");
  EXPECT_EQ(p.cols, 8u);
  EXPECT_EQ(p.rows, 9u);
  EXPECT_EQ(p.frame_counts, (std::vector<std::uint32_t>{6, 8, 8, 4, 5, 8, 6, 6, 6}));
  EXPECT_EQ(p.row_mapping, (UserSpritesheetRowMapping{0, 7, 6, 8}));
  EXPECT_EQ(p.spritesheet_path, (dir / "spritesheet.webp").string());
  const std::string normalized = read(dir / "pet.json");
  EXPECT_EQ(normalized,
            "{\n  \"id\": \"cute-fox\",\n  \"displayName\": \"Cute Fox\",\n  \"description\": \"\",\n"
            "  \"spritesheetPath\": \"spritesheet.webp\",\n  \"cols\": 8,\n  \"rows\": 9,\n"
            "  \"frameCounts\": [\n    6,\n    8,\n    8,\n    4,\n    5,\n    8,\n    6,\n    6,\n    6\n  ],\n"
            "  \"rowMapping\": {\n    \"idle\": 0,\n    \"busy\": 7,\n    \"pending\": 6,\n    \"listening\": 8\n  }\n}");
  const auto written_at = fs::last_write_time(dir / "pet.json");
  EXPECT_EQ(list(), packs);
  EXPECT_EQ(fs::last_write_time(dir / "pet.json"), written_at);  // the second listing writes nothing
}

TEST_F(PetPacksTest, TheUsersOtherKeysSurviveNormalisation) {
  const fs::path dir = pack("owl", R"({"author": {"name": "me"}, "displayName": " Night Owl ", "license": "CC0"})");
  ASSERT_EQ(list().size(), 1u);
  auto manifest = base::json::parse(read(dir / "pet.json"));
  ASSERT_TRUE(manifest);
  std::vector<std::string> keys;
  for (const auto& [key, value] : manifest->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "displayName", "description", "spritesheetPath", "cols", "rows",
                                            "frameCounts", "rowMapping", "author", "license"}));
  EXPECT_EQ((*manifest)["displayName"], "Night Owl");
  EXPECT_EQ((*manifest)["author"]["name"], "me");
  const std::string once = read(dir / "pet.json");
  ASSERT_EQ(list().size(), 1u);
  EXPECT_EQ(read(dir / "pet.json"), once);
}

TEST_F(PetPacksTest, InvalidPacksAreSkippedWithTheirMessage) {
  struct Case {
    const char* id;
    const char* manifest;
    const char* image;
    const char* message;
  };
  const Case cases[] = {
      {"wide", R"({"cols": 65})", "spritesheet.webp", "pet.json cols and rows must be between 1 and 64."},
      {"flat", R"({"rows": 0})", "spritesheet.webp", "pet.json cols and rows must be between 1 and 64."},
      {"short", R"({"frameCounts": [1, 2]})", "spritesheet.webp", "pet.json frameCounts length must match rows."},
      {"greedy", R"({"cols": 2, "rows": 1, "frameCounts": [3], "rowMapping": {"idle":0,"busy":0,"pending":0,"listening":0}})",
       "spritesheet.webp", "pet.json frameCounts values must be between 1 and cols."},
      {"four", R"({"rows": 4})", "spritesheet.webp", "pet.json rowMapping values must be less than rows."},
      {"up", R"({"spritesheetPath": "../x.png"})", "", "pet.json spritesheetPath must be a relative safe path."},
      {"root", R"({"spritesheetPath": "/tmp/x.png"})", "", "pet.json spritesheetPath must be a relative safe path."},
      {"blank", R"({"spritesheetPath": "  "})", "", "pet.json spritesheetPath must not be empty."},
      {"dot", R"({"spritesheetPath": "./."})", "", "pet.json spritesheetPath must point to a file."},
      {"gif", R"({"spritesheetPath": "sheet.gif"})", "sheet.gif", "imported spritesheet image has unsupported extension"},
      {"broken", R"({"cols": "8"})", "spritesheet.webp", "parse imported pet.json: "},
      {"twice", R"({"rows": 9, "rows": 9})", "spritesheet.webp", "parse imported pet.json: "},
      {"absent", R"({})", "", "imported spritesheet image is missing: "},
  };
  for (const auto& c : cases) pack(c.id, c.manifest, c.image);
  pack("fine", "{}");
  base::log::testing::CaptureSink logs;
  auto packs = list();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0].id, "user:fine");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string path = (folder() / c.id).string();
    bool found = false;
    for (const auto& line : logs.lines()) {
      const std::string head = "[MurmexPet] skipping invalid user spritesheet pack path=" + path + " error=";
      if (line.message.starts_with(head) && line.message.substr(head.size()).starts_with(c.message)) found = true;
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(PetPacksTest, AnImageInASubfolderIsNormalisedAndALinkOutOfThePackIsRefused) {
  const fs::path dir = pack("art", R"({"spritesheetPath": "./art/sheet.PNG"})", "art/sheet.PNG");
  auto packs = list();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_EQ(packs[0].spritesheet_path, (dir / "art" / "sheet.PNG").string());
  EXPECT_EQ((*base::json::parse(read(dir / "pet.json")))["spritesheetPath"], "art/sheet.PNG");

  // An image inside the pack folder that is a link to a file elsewhere.
  write_image(home.dir / "outside.png", kPng);
  const fs::path linked = pack("linked", R"({"spritesheetPath": "sheet.png"})", "");
  fs::create_symlink(home.dir / "outside.png", linked / "sheet.png");
  base::log::testing::CaptureSink logs;
  packs = list();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_TRUE(logs.contains("error=pet.json spritesheetPath must be a relative safe path."));
}

TEST_F(PetPacksTest, PacksAreSortedByNameIgnoringCase) {
  pack("b", R"({"displayName": "beta"})");
  pack("a", R"({"displayName": "Alpha"})", "spritesheet.png");
  write(folder() / "stray.txt", "not a pack");
  auto packs = list();
  ASSERT_EQ(packs.size(), 1u);  // "a" names spritesheet.webp by default, and has only a PNG
  pack("a", R"({"displayName": "Alpha", "spritesheetPath": "spritesheet.png"})", "spritesheet.png");
  packs = list();
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[0].name, "Alpha");
  EXPECT_EQ(packs[1].name, "beta");
}

TEST(PetPackTitles, PiecesAreSplitAtHyphensOnly) {
  EXPECT_EQ(title_from_id("my-cool_pet"), "My Cool_pet");
  EXPECT_EQ(title_from_id("--"), "Pet");
  EXPECT_EQ(title_from_id("ßig-éclair"), "SSig Éclair");
}

}  // namespace
}  // namespace app_lib::pet_floating
