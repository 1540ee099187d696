// The client's per-key tables and battery: keymap reads, key bindings written then
// verified (and put back as they were when that fails), per-key custom lighting written and verified entry by entry, sync-lighting
// stop and the battery read.
#include <algorithm>
#include <unordered_set>

#include <fmt/core.h>

#include "murmex_keyboard/qv71640/hid/client.h"
#include "qv71640/hid/transaction.h"

namespace murmex_keyboard::qv71640::hid {

using protocol::kStatusSuccess;
namespace cmd = protocol::cmd;

namespace {

constexpr std::size_t kCustomLightingKeys = 96;
constexpr std::size_t kCustomLightingTable = kCustomLightingKeys * 4;

base::Status check_indexes(std::span<const std::size_t> indexes, std::size_t limit, std::string_view duplicate_what) {
  std::unordered_set<std::size_t> seen;
  for (std::size_t index : indexes) {
    if (index >= limit) return base::fail(fmt::format("QV71640 key index out of range: {} >= {}", index, limit));
    if (!seen.insert(index).second) {
      return base::fail(fmt::format("QV71640 {} contains duplicate key index: {}", duplicate_what, index));
    }
  }
  return {};
}

}  // namespace

base::Result<std::size_t> Qv71640HidClient::effective_key_count() {
  auto bytes = read_table(cmd::kReadDeviceInfo, 64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto info = protocol::Qv71640DeviceInfo::parse(*bytes);
  if (!info) return std::unexpected(std::move(info.error()));
  return info->effective_key_count();
}

base::Result<Qv71640Keymap> Qv71640HidClient::read_keymap() {
  auto keys = effective_key_count();
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto table = read_table(cmd::kReadKeyInfo, 3 * *keys);
  if (!table) return std::unexpected(std::move(table.error()));
  return Qv71640Keymap::parse(*table);
}

base::Status Qv71640HidClient::set_key_bindings(std::span<const Qv71640KeyBinding> entries) {
  if (entries.empty()) return {};
  auto keys = effective_key_count();
  if (!keys) return std::unexpected(std::move(keys.error()));
  std::vector<std::size_t> indexes;
  for (const Qv71640KeyBinding& e : entries) indexes.push_back(e.key_index);
  if (auto checked = check_indexes(indexes, *keys, "keymap"); !checked) return checked;

  return transaction([&]() -> base::Status {
    const auto read_key = [&](std::size_t key_index, std::string_view stage) -> base::Result<std::array<std::uint8_t, 3>> {
      const auto address = static_cast<std::uint16_t>(3 * key_index);
      auto reply = call_unlocked_before_with_timing(exchange_deadline(),
                                                    Qv71640CommandPacket::read_request(cmd::kReadKeyInfo, address, 3));
      if (!reply) return std::unexpected(std::move(reply.error()));
      const auto& r = reply->reply;
      if (r.status != kStatusSuccess) {
        return base::fail(fmt::format(
            "QV71640 keymap stage={} key={} address={} command=0x{:02x} failed: response_result=0x{:02x}", stage,
            key_index, address, cmd::kReadKeyInfo, r.status));
      }
      if (r.payload.size() < 3) {
        return base::fail(fmt::format(
            "QV71640 keymap stage={} key={} address={} command=0x{:02x} returned short data: {} < {}", stage, key_index,
            address, cmd::kReadKeyInfo, r.payload.size(), 3));
      }
      return std::array<std::uint8_t, 3>{r.payload[0], r.payload[1], r.payload[2]};
    };
    // Every binding written, then every one read back and compared.
    const auto write_all = [&](std::span<const Qv71640KeyBinding> list) -> base::Status {
      for (const Qv71640KeyBinding& e : list) {
        const auto address = static_cast<std::uint16_t>(3 * e.key_index);
        const auto bytes = e.bytes();
        auto request = Qv71640CommandPacket::request(cmd::kSetKeyInfo, address, bytes);
        if (!request) return std::unexpected(std::move(request.error()));
        auto reply = call_unlocked_before_with_timing(exchange_deadline(), *request);
        if (!reply) return std::unexpected(std::move(reply.error()));
        if (reply->reply.status != kStatusSuccess) {
          return base::fail(fmt::format(
              "QV71640 keymap stage=write key={} address={} command=0x{:02x} failed: response_result=0x{:02x}",
              e.key_index, address, cmd::kSetKeyInfo, reply->reply.status));
        }
      }
      for (const Qv71640KeyBinding& e : list) {
        auto got = read_key(e.key_index, "verify_read");
        if (!got) return std::unexpected(std::move(got.error()));
        const auto expected = e.bytes();
        if (expected != *got) {
          return base::fail(fmt::format(
              "QV71640 keymap stage=verify_mismatch key={} address={}: expected {:02x} {:02x} {:02x}, read {:02x} "
              "{:02x} {:02x}",
              e.key_index, 3 * e.key_index, expected[0], expected[1], expected[2], (*got)[0], (*got)[1], (*got)[2]));
        }
      }
      return {};
    };

    // What the keys hold now, so that a write failing midway is undone: the keyboard
    // ends with its old bindings or the new ones, never a mixture.
    std::vector<Qv71640KeyBinding> before;
    before.reserve(entries.size());
    for (const Qv71640KeyBinding& e : entries) {
      auto held = read_key(e.key_index, "read_before");
      if (!held) return std::unexpected(std::move(held.error()));
      before.push_back(Qv71640KeyBinding{.key_index = e.key_index, .kind = (*held)[0], .data = {(*held)[1], (*held)[2]}});
    }
    auto written = write_all(entries);
    if (written) return {};
    auto restored = write_all(before);
    if (restored) return base::fail(written.error() + "; the previous bindings were restored");
    return base::fail(written.error() + "; restoring the previous bindings failed: " + restored.error());
  });
}

base::Result<driver::KeyboardRgb> Qv71640HidClient::key_rgb(std::size_t key_index) {
  auto keys = effective_key_count();
  if (!keys) return std::unexpected(std::move(keys.error()));
  const std::size_t limit = std::min(*keys, kCustomLightingKeys);
  if (key_index >= limit) return base::fail(fmt::format("QV71640 key index out of range: {} >= {}", key_index, limit));
  auto table = read_table(cmd::kReadCustomLighting, kCustomLightingTable);
  if (!table) return std::unexpected(std::move(table.error()));
  const std::size_t at = 4 * key_index;
  return driver::KeyboardRgb{(*table)[at + 1], (*table)[at + 2], (*table)[at + 3]};
}

base::Status Qv71640HidClient::set_keys_rgb(std::span<const driver::KeyboardRgbWrite> writes) {
  std::vector<Qv71640CustomLightingWrite> entries;
  entries.reserve(writes.size());
  for (const driver::KeyboardRgbWrite& w : writes) {
    entries.push_back(Qv71640CustomLightingWrite{w.key_index, std::nullopt, w.red, w.green, w.blue});
  }
  return set_keys_custom_lighting(entries);
}

base::Result<std::array<std::uint8_t, 4>> Qv71640HidClient::read_custom_lighting_entry_unlocked(
    std::size_t key_index, std::uint16_t address, std::string_view stage) {
  auto reply = call_unlocked_before_with_timing(exchange_deadline(),
                                                Qv71640CommandPacket::read_request(cmd::kReadCustomLighting, address, 4));
  if (!reply) return std::unexpected(std::move(reply.error()));
  const auto& r = reply->reply;
  if (r.status != kStatusSuccess) {
    return base::fail(fmt::format(
        "QV71640 custom lighting stage={} key={} address={} command=0x{:02x} failed: response_result=0x{:02x}", stage,
        key_index, address, cmd::kReadCustomLighting, r.status));
  }
  if (r.payload.size() < 4) {
    return base::fail(fmt::format(
        "QV71640 custom lighting stage={} key={} address={} command=0x{:02x} returned short data: {} < {}", stage,
        key_index, address, cmd::kReadCustomLighting, r.payload.size(), 4));
  }
  return std::array<std::uint8_t, 4>{r.payload[0], r.payload[1], r.payload[2], r.payload[3]};
}

base::Status Qv71640HidClient::set_keys_custom_lighting(std::span<const Qv71640CustomLightingWrite> entries) {
  if (entries.empty()) return {};
  auto keys = effective_key_count();
  if (!keys) return std::unexpected(std::move(keys.error()));
  std::vector<std::size_t> indexes;
  for (const Qv71640CustomLightingWrite& e : entries) indexes.push_back(e.key_index);
  if (auto checked = check_indexes(indexes, std::min(*keys, kCustomLightingKeys), "custom lighting"); !checked) {
    return checked;
  }

  return transaction([&]() -> base::Status {
    for (const Qv71640CustomLightingWrite& e : entries) {
      const auto address = static_cast<std::uint16_t>(4 * e.key_index);
      std::uint8_t metadata = 0;
      if (e.metadata) {
        metadata = *e.metadata;
      } else {
        auto current = read_custom_lighting_entry_unlocked(e.key_index, address, "preserve_metadata");
        if (!current) return std::unexpected(std::move(current.error()));
        metadata = (*current)[0];
      }
      const std::array<std::uint8_t, 4> entry{metadata, e.red, e.green, e.blue};
      auto request = Qv71640CommandPacket::request(cmd::kSetCustomLighting, address, entry);
      if (!request) return std::unexpected(std::move(request.error()));
      auto reply = call_unlocked_before_with_timing(exchange_deadline(), *request);
      if (!reply) return std::unexpected(std::move(reply.error()));
      if (reply->reply.status != kStatusSuccess) {
        return base::fail(fmt::format(
            "QV71640 custom lighting stage=write key={} address={} command=0x{:02x} failed: response_result=0x{:02x}",
            e.key_index, address, cmd::kSetCustomLighting, reply->reply.status));
      }
      auto read_back = read_custom_lighting_entry_unlocked(e.key_index, address, "verify_read");
      if (!read_back) return std::unexpected(std::move(read_back.error()));
      const auto& got = *read_back;
      if (got != entry) {
        return base::fail(fmt::format(
            "QV71640 custom lighting stage=verify_mismatch key={} address={}: expected {:02x} {:02x} {:02x} {:02x}, "
            "read {:02x} {:02x} {:02x} {:02x}",
            e.key_index, address, entry[0], entry[1], entry[2], entry[3], got[0], got[1], got[2], got[3]));
      }
    }
    return {};
  });
}

base::Status Qv71640HidClient::disable_sync_lighting() {
  return transaction([&]() -> base::Status {
    auto request = Qv71640CommandPacket::request(cmd::kDisableSyncLighting, 0, {});
    if (!request) return std::unexpected(std::move(request.error()));
    auto reply = call_unlocked_before_with_timing(exchange_deadline(), *request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->reply.status != kStatusSuccess) {
      return base::fail(fmt::format("QV71640 command 0x{:02x} failed: response_result=0x{:02x}",
                                    cmd::kDisableSyncLighting, reply->reply.status));
    }
    return {};
  });
}

base::Result<Qv71640BatteryStatus> Qv71640HidClient::read_battery_status() {
  auto reply = call(Qv71640CommandPacket::read_request(cmd::kReadBattery, 0, 2));
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->status != kStatusSuccess) {
    return base::fail(
        fmt::format("QV71640 command 0x{:02x} failed: response_result=0x{:02x}", cmd::kReadBattery, reply->status));
  }
  return Qv71640BatteryStatus::parse(reply->payload);
}

}  // namespace murmex_keyboard::qv71640::hid
