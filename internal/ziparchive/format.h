// Record layouts and little-endian helpers shared by the writer and the
// reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zun::ziparchive::format {

inline constexpr uint32_t kLocalSig = 0x04034b50;
inline constexpr uint32_t kCentralSig = 0x02014b50;
inline constexpr uint32_t kDescriptorSig = 0x08074b50;
inline constexpr uint32_t kEndSig = 0x06054b50;
inline constexpr uint32_t kEnd64Sig = 0x06064b50;
inline constexpr uint32_t kLocator64Sig = 0x07064b50;

inline constexpr size_t kLocalLen = 30;
inline constexpr size_t kCentralLen = 46;
inline constexpr size_t kEndLen = 22;
inline constexpr size_t kEnd64Len = 56;
inline constexpr size_t kLocator64Len = 20;

inline constexpr uint16_t kZip64ExtraID = 0x0001;
inline constexpr uint16_t kFlagEncrypted = 1 << 0;
inline constexpr uint16_t kFlagDescriptor = 1 << 3;
inline constexpr uint16_t kFlagUTF8 = 1 << 11;
inline constexpr uint16_t kMethodStore = 0;
inline constexpr uint16_t kMethodDeflate = 8;
inline constexpr uint16_t kVersionDeflate = 20;
inline constexpr uint16_t kVersionZip64 = 45;
// The made-by host in the high byte of "version made by".
inline constexpr uint16_t kHostUnix = 3;
// A regular file in the high half of the external attributes.
inline constexpr uint32_t kUnixRegular = 0100000;

// A 32-bit or 16-bit field at this value means "see the Zip64 record".
inline constexpr uint64_t kMax32 = 0xFFFFFFFF;
inline constexpr uint64_t kMax16 = 0xFFFF;

inline void put16(std::string& b, uint64_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& b, uint64_t v) {
  put16(b, v & 0xFFFF);
  put16(b, (v >> 16) & 0xFFFF);
}
inline void put64(std::string& b, uint64_t v) {
  put32(b, v & 0xFFFFFFFF);
  put32(b, v >> 32);
}

inline uint16_t get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
inline uint32_t get32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(get16(b, at)) | (static_cast<uint32_t>(get16(b, at + 2)) << 16);
}
inline uint64_t get64(std::string_view b, size_t at) {
  return static_cast<uint64_t>(get32(b, at)) | (static_cast<uint64_t>(get32(b, at + 4)) << 32);
}

}  // namespace zun::ziparchive::format
