// User sprite-sheet pet packs: listing, validation and manifest normalisation.
#include "app_lib/pet_floating/user_spritesheet_packs.h"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "app_lib/app_handle.h"
#include "base/files/safe_write.h"
#include "base/log.h"
#include "base/text.h"

namespace app_lib::pet_floating {
namespace {

namespace fs = std::filesystem;
constexpr base::log::Target kUserSpritesheetPacksLog{"app_lib::pet_floating::user_spritesheet_packs"};

constexpr std::string_view kUnsafePath = "pet.json spritesheetPath must be a relative safe path.";
constexpr std::string_view kNoFile = "pet.json spritesheetPath must point to a file.";
constexpr std::array<std::string_view, 8> kManifestKeys = {"id",   "displayName", "description", "spritesheetPath",
                                                           "cols", "rows",        "frameCounts", "rowMapping"};

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(base::text::trim(*text)) : std::string();
}

std::vector<std::uint32_t> default_frame_counts(std::uint32_t cols, std::uint32_t rows) {
  if (cols == 8 && rows == 9) return {6, 8, 8, 4, 5, 8, 6, 6, 6};
  return std::vector<std::uint32_t>(rows, cols);
}

// The relative path's names with "." dropped; an error for a root, "..", or nothing left.
base::Result<std::vector<std::string>> relative_names(const fs::path& path) {
  if (path.has_root_name() || path.has_root_directory()) return base::fail(std::string(kUnsafePath));
  std::vector<std::string> names;
  for (const auto& component : path) {
    const std::string text = component.string();
    if (text.empty() || text == ".") continue;
    if (text == "..") return base::fail(std::string(kUnsafePath));
    names.push_back(text);
  }
  if (names.empty()) return base::fail(std::string(kNoFile));
  return names;
}

// Whether `inner` (links resolved) lies inside `folder` (links resolved).
bool lies_within(const fs::path& folder, const fs::path& inner) {
  std::error_code ec;
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return false;
  const fs::path target = fs::canonical(inner, ec);
  if (ec) return false;
  auto b = base.begin();
  auto t = target.begin();
  for (; b != base.end(); ++b, ++t) {
    if (t == target.end() || *b != *t) return false;
  }
  return t != target.end();
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string lower_unicode(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

base::Result<UserSpritesheetPetPack> read_pack(const fs::path& folder) {
  const std::string directory_id = folder.filename().string();
  if (directory_id.empty() || !base::text::is_valid_utf8(directory_id)) {
    return base::fail("user spritesheet pack directory has no valid name");
  }
  const fs::path manifest_path = folder / "pet.json";
  auto read = base::files::read_text(manifest_path);
  if (!read) return base::fail("read imported pet.json", read.error());
  if (!*read) return base::fail("read imported pet.json", "No such file or directory");
  const std::string text = std::move(**read);
  auto manifest = base::json::decode<PetJson>(text);
  if (!manifest) return base::fail("parse imported pet.json", manifest.error());
  const std::string image_text = std::string(base::text::trim(manifest->spritesheet_path.value_or("spritesheet.webp")));
  if (image_text.empty()) return base::fail("pet.json spritesheetPath must not be empty.");
  auto names = relative_names(fs::path(image_text));
  if (!names) return std::unexpected(names.error());
  fs::path relative;
  for (const auto& name : *names) relative /= name;
  const fs::path image = folder / relative;
  std::error_code ec;
  if (!fs::is_regular_file(image, ec)) return base::fail("imported spritesheet image is missing: " + image.string());
  // A link (of the image or of a folder on its way) must not lead out of the pack.
  if (!lies_within(folder, image)) return base::fail(std::string(kUnsafePath));
  const std::string extension = lower_ascii(image.extension().string());
  if (extension != ".png" && extension != ".jpg" && extension != ".jpeg" && extension != ".webp") {
    return base::fail("imported spritesheet image has unsupported extension");
  }
  auto pack = validate_pack_metadata(directory_id, *manifest, base::text::from_utf8_lossy(image.string()));
  if (!pack) return pack;
  if (auto repaired = repair_normalized_manifest(manifest_path, text, *pack, relative); !repaired) {
    return std::unexpected(repaired.error());
  }
  return pack;
}

}  // namespace

std::string title_from_id(std::string_view id) {
  std::string out;
  std::size_t start = 0;
  while (start <= id.size()) {
    std::size_t end = id.find('-', start);
    if (end == std::string_view::npos) end = id.size();
    const std::string_view piece = id.substr(start, end - start);
    if (!piece.empty()) {
      icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(piece.data(), static_cast<int32_t>(piece.size())));
      const int32_t first_end = text.moveIndex32(0, 1);
      icu::UnicodeString first(text, 0, first_end);
      first.toUpper(icu::Locale::getRoot());
      std::string piece_out;
      first.toUTF8String(piece_out);
      icu::UnicodeString(text, first_end).toUTF8String(piece_out);
      if (!out.empty()) out += ' ';
      out += piece_out;
    }
    start = end + 1;
  }
  return out.empty() ? "Pet" : out;
}

base::Result<UserSpritesheetPetPack> validate_pack_metadata(std::string_view directory_id, const PetJson& manifest,
                                                           std::string_view image_path) {
  const std::uint32_t cols = manifest.cols.value_or(8);
  const std::uint32_t rows = manifest.rows.value_or(9);
  if (cols < 1 || cols > 64 || rows < 1 || rows > 64) return base::fail("pet.json cols and rows must be between 1 and 64.");
  std::vector<std::uint32_t> frames;
  if (manifest.frame_counts) {
    if (manifest.frame_counts->size() != rows) return base::fail("pet.json frameCounts length must match rows.");
    for (const std::uint32_t n : *manifest.frame_counts) {
      if (n < 1 || n > cols) return base::fail("pet.json frameCounts values must be between 1 and cols.");
    }
    frames = *manifest.frame_counts;
  } else {
    frames = default_frame_counts(cols, rows);
  }
  const PartialRowMapping given = manifest.row_mapping.value_or(PartialRowMapping{});
  const UserSpritesheetRowMapping defaults;
  UserSpritesheetRowMapping mapping{given.idle.value_or(defaults.idle), given.busy.value_or(defaults.busy),
                                    given.pending.value_or(defaults.pending),
                                    given.listening.value_or(defaults.listening)};
  for (const std::uint32_t row : {mapping.idle, mapping.busy, mapping.pending, mapping.listening}) {
    if (row >= rows) return base::fail("pet.json rowMapping values must be less than rows.");
    if (frames[row] == 0) return base::fail("pet.json rowMapping points to an empty frame row.");
  }
  UserSpritesheetPetPack pack;
  pack.id = "user:" + std::string(directory_id);
  pack.manifest_id = trimmed(manifest.id);
  if (pack.manifest_id.empty()) pack.manifest_id = std::string(directory_id);
  pack.name = trimmed(manifest.display_name);
  if (pack.name.empty()) pack.name = title_from_id(pack.manifest_id);
  pack.description = trimmed(manifest.description);
  pack.spritesheet_path = std::string(image_path);
  pack.cols = cols;
  pack.rows = rows;
  pack.frame_counts = std::move(frames);
  pack.row_mapping = mapping;
  return pack;
}

base::Status repair_normalized_manifest(const fs::path& manifest_path, std::string_view text_as_read,
                                        const UserSpritesheetPetPack& pack, const fs::path& relative_image) {
  std::string joined;
  for (const auto& component : relative_image) {
    const std::string name = component.string();
    if (name.empty() || name == ".") continue;
    if (name == ".." || component.has_root_directory() || component.has_root_name()) {
      return base::fail(std::string(kUnsafePath));
    }
    if (!base::text::is_valid_utf8(name)) return base::fail("pet.json spritesheetPath must be UTF-8.");
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  if (joined.empty()) return base::fail(std::string(kNoFile));
  base::json::Value normalized = base::json::Value::object();
  normalized["id"] = pack.manifest_id;
  normalized["displayName"] = pack.name;
  normalized["description"] = pack.description;
  normalized["spritesheetPath"] = joined;
  normalized["cols"] = pack.cols;
  normalized["rows"] = pack.rows;
  normalized["frameCounts"] = pack.frame_counts;
  normalized["rowMapping"] = base::json::encode_value(pack.row_mapping);
  // The user's own keys stay, after the eight, as they were.
  if (auto original = base::json::parse(text_as_read); original && original->is_object()) {
    for (const auto& [key, value] : original->items()) {
      if (std::find(kManifestKeys.begin(), kManifestKeys.end(), key) == kManifestKeys.end()) normalized[key] = value;
    }
  }
  const std::string text = base::json::write_pretty(normalized);
  if (text == text_as_read) return {};
  if (auto written = base::files::replace_file(manifest_path, text); !written) {
    return base::fail("normalize imported pet.json", written.error());
  }
  return {};
}

base::Result<std::vector<UserSpritesheetPetPack>> list_user_spritesheet_pet_packs(const AppHandle& app) {
  auto paths = app.paths();
  if (!paths) return base::fail("resolve app data dir", paths.error());
  const fs::path folder = paths->data_dir() / std::string(kAppIdentifier) / "pet" / "spritesheet";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail("create user spritesheet dir", ec.message());
  fs::directory_iterator it(folder, ec);
  if (ec) return base::fail("read user spritesheet pack dir", ec.message());
  std::vector<UserSpritesheetPetPack> packs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::fail("read user spritesheet pack entry", ec.message());
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    auto pack = read_pack(it->path());
    if (!pack) {
      kUserSpritesheetPacksLog.warn("[MurmexPet] skipping invalid user spritesheet pack path={} error={}", it->path().string(),
                pack.error());
      continue;
    }
    packs.push_back(std::move(*pack));
  }
  if (ec) return base::fail("read user spritesheet pack entry", ec.message());
  std::vector<std::pair<std::string, UserSpritesheetPetPack>> keyed;
  keyed.reserve(packs.size());
  for (auto& pack : packs) keyed.emplace_back(lower_unicode(pack.name), std::move(pack));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  packs.clear();
  for (auto& [key, pack] : keyed) packs.push_back(std::move(pack));
  return packs;
}

}  // namespace app_lib::pet_floating
