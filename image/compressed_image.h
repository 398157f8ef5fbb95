// SPDX-License-Identifier: MIT
#pragma once

#include "image/image_file.h"
#include "image/piece_store.h"

#include <cstddef>
#include <memory>

namespace zivu {

// CCI: a 32-byte header ("CCIM", header size 32, uncompressed size u64, index offset u64,
// block size 2048 u32, version 1, index alignment 2, 2 reserved), the sector blobs, then
// sectors + 1 u32 index words (bits 0-30: offset >> alignment; bit 31: an LZ4 blob) up to
// the file's end, the last word pointing at the index itself. An LZ4 blob is a byte counting
// its trailing padding, a raw LZ4 block, the padding. Each piece of a split set is a whole
// container whose sectors follow the previous piece's; a piece whose header, index and
// length disagree is refused at the open.
//
// CSO (the console's LZ4 variant of CISO): a 24-byte header ("CISO", header size 24, total
// bytes u64, block size 2048 u32, version 2, alignment, 2 reserved), then in the first piece
// only blocks + 1 index words, the top bit marking an LZ4 block. Such a block is an LZ4
// frame's block: a block-size word (its top bit set for a block stored as is) and the data.
// Offsets in a second piece count from that piece's start, so a step back in the index
// marks the next piece; offsets that run on past the first piece are read across the
// pieces as well.
//
// The console's compressor rounds every index word down to the alignment and pads each
// part with zeros to a multiple of 0x400, so a block's end lies up to (1 << align) - 1 bytes
// either side of where the index puts it, and the last block of a part ends where its data
// ends: an LZ4 block's length is taken from its own size word. From a source that ends
// inside a sector it stores only the whole sectors, with one index word fewer; reads of
// such an image end short before the missing sector.
std::shared_ptr<ImageFile> openCompressed(std::unique_ptr<PieceStore> store, ImageKind kind, int fd,
                                          const QString& shownPath, const MessageTable& messages,
                                          std::vector<std::pair<dev_t, ino_t>> ids, bool namedAsSet);

// The block decoders on their own: true when blob decodes to exactly kSectorSize bytes.
bool decodeCciBlob(const unsigned char* blob, std::size_t len, unsigned char* out);
bool decodeCsoBlock(const unsigned char* blob, std::size_t len, unsigned char* out);

} // namespace zivu
