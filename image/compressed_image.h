// SPDX-License-Identifier: MIT
#pragma once

#include "image/image_file.h"
#include "image/piece_store.h"

#include <cstddef>
#include <memory>

namespace zivu {

// CCI: a 32-byte header ("CCIM", header size 32, uncompressed size u64, index offset u64,
// block size 2048 u32, version 1, index alignment 2, 2 reserved), the sector blobs, then
// sectors + 1 u32 index words (bits 0-30: offset >> alignment; bit 31: an LZ4 blob). An LZ4
// blob is a byte counting its trailing padding, a raw LZ4 block, the padding. Each piece of
// a split set is a whole container whose sectors follow the previous piece's.
//
// CSO (the console's LZ4 variant of CISO): a 24-byte header ("CISO", header size 24, total
// bytes u64, block size 2048 u32, version 2, alignment, 2 reserved), then in the first piece
// only blocks + 1 index words, the top bit marking an LZ4 block. Such a block is an LZ4 frame
// without its 7-byte frame header and its end mark: a block-size word (its top bit set for a
// block stored as is inside the frame) and the block. We put a frame header back in front
// and let the frame decoder read it, as the format's readers do. Offsets in a second piece
// count from that piece's start, so a step back in the index marks the next piece; offsets
// that run on past the first piece are read across the pieces as well.
//
// Checked against public descriptions of the LZ4 CISO variant: the block is the frame less
// its 7-byte header and 4-byte end mark, the writer keeps the alignment at 2 and stores a
// block as it is unless LZ4 saves more than 12 bytes. No public description of CCI turned
// up to check it against; it is read as laid out above.
std::shared_ptr<ImageFile> openCompressed(std::unique_ptr<PieceStore> store, ImageKind kind, int fd,
                                          const QString& shownPath, const MessageTable& messages,
                                          std::vector<std::pair<dev_t, ino_t>> ids, bool namedAsSet);

// The block decoders on their own: true when blob decodes to exactly kSectorSize bytes.
bool decodeCciBlob(const unsigned char* blob, std::size_t len, unsigned char* out);
bool decodeCsoBlock(const unsigned char* blob, std::size_t len, unsigned char* out);

} // namespace zivu
