// User sprite-sheet pet packs: the folders under <data dir>/pet/spritesheet with a pet.json
// manifest and an image, validated, completed with defaults, their manifests rewritten in
// normalised form (keeping the user's other keys), listed for the pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib::pet_floating {

struct PartialRowMapping {
  std::optional<std::uint32_t> idle, busy, pending, listening;
};
constexpr auto json_record(base::json::Tag<PartialRowMapping>) {
  using namespace base::json;
  using M = PartialRowMapping;
  return record<M>("PartialRowMapping", field("idle", &M::idle).defaulted(), field("busy", &M::busy).defaulted(),
                   field("pending", &M::pending).defaulted(), field("listening", &M::listening).defaulted());
}

struct PetJson {
  std::optional<std::string> id, display_name, description, spritesheet_path;
  std::optional<std::uint32_t> cols, rows;
  std::optional<std::vector<std::uint32_t>> frame_counts;
  std::optional<PartialRowMapping> row_mapping;
};
constexpr auto json_record(base::json::Tag<PetJson>) {
  using namespace base::json;
  using P = PetJson;
  return record<P>("PetJson", field("id", &P::id).defaulted(), field("displayName", &P::display_name).defaulted(),
                   field("description", &P::description).defaulted(),
                   field("spritesheetPath", &P::spritesheet_path).defaulted(), field("cols", &P::cols).defaulted(),
                   field("rows", &P::rows).defaulted(), field("frameCounts", &P::frame_counts).defaulted(),
                   field("rowMapping", &P::row_mapping).defaulted());
}

struct UserSpritesheetRowMapping {
  std::uint32_t idle = 0, busy = 7, pending = 6, listening = 8;
  friend bool operator==(const UserSpritesheetRowMapping&, const UserSpritesheetRowMapping&) = default;
};
constexpr auto json_record(base::json::Tag<UserSpritesheetRowMapping>) {
  using namespace base::json;
  using M = UserSpritesheetRowMapping;
  return record<M>("UserSpritesheetRowMapping", field("idle", &M::idle), field("busy", &M::busy),
                   field("pending", &M::pending), field("listening", &M::listening));
}

struct UserSpritesheetPetPack {
  std::string id, manifest_id, name, description, spritesheet_path;
  std::uint32_t cols = 8, rows = 9;
  std::vector<std::uint32_t> frame_counts;
  UserSpritesheetRowMapping row_mapping;
  friend bool operator==(const UserSpritesheetPetPack&, const UserSpritesheetPetPack&) = default;
};
constexpr auto json_record(base::json::Tag<UserSpritesheetPetPack>) {
  using namespace base::json;
  using P = UserSpritesheetPetPack;
  return record<P>("UserSpritesheetPetPack", field("id", &P::id), field("manifestId", &P::manifest_id),
                   field("name", &P::name), field("description", &P::description),
                   field("spritesheetPath", &P::spritesheet_path), field("cols", &P::cols), field("rows", &P::rows),
                   field("frameCounts", &P::frame_counts), field("rowMapping", &P::row_mapping));
}

// "my-cool_pet" gives "My Cool_pet"; nothing left gives "Pet".
[[nodiscard]] std::string title_from_id(std::string_view id);
[[nodiscard]] base::Result<UserSpritesheetPetPack> validate_pack_metadata(std::string_view directory_id,
                                                                         const PetJson& manifest,
                                                                         std::string_view image_path);
// Rewrites the manifest when its normalised form (the eight keys, then the user's other
// keys as they were) differs from the text as read; through a temporary file and a rename.
[[nodiscard]] base::Status repair_normalized_manifest(const std::filesystem::path& manifest_path,
                                                      std::string_view text_as_read,
                                                      const UserSpritesheetPetPack& pack,
                                                      const std::filesystem::path& relative_image);
// Every valid pack in the folder, by name in lower case; an invalid pack is skipped with
// a warning. Blocks (file access).
[[nodiscard]] base::Result<std::vector<UserSpritesheetPetPack>> list_user_spritesheet_pet_packs(const AppHandle& app);

}  // namespace app_lib::pet_floating
