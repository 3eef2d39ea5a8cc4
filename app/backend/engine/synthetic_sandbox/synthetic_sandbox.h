#pragma once
// The demonstration target: a 5 MiB FAT32 image holding six deleted sample files (MP3, WAV,
// PDF, PNG, text, JPEG) whose directory entries are marked deleted, whose FAT entries are
// cleared and whose data is still in place. It exercises the FAT walk and the carver without a
// real device. The image depends on nothing but constants: every generation is identical.

#include <string>

#include "core/bytes.h"

namespace ravlen {

// Size of the image: 10,240 sectors of 512 bytes.
inline constexpr std::size_t SYNTHETIC_IMAGE_SIZE = 10240 * 512;

// The image's bytes.
Bytes synthetic_disk_image();

// Writes the image to `target_path` (creating missing folders, replacing an existing file) and
// returns the path. Failures to create the folder or write the file are thrown as OsError.
std::string generate_synthetic_disk_image(const std::string& target_path);

}  // namespace ravlen
