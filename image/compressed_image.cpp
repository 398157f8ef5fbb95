// SPDX-License-Identifier: MIT
#include "image/compressed_image.h"

#include "image/byte_order.h"
#include "text/engine_error.h"

#include <lz4.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace zivu {

namespace {

constexpr std::uint32_t kLz4Bit = 0x80000000u;
constexpr std::uint32_t kOffsetBits = 0x7FFFFFFFu;
constexpr unsigned kMaxAlign = 11; // keeps a padded block within 4 KiB
constexpr std::size_t kCciHeader = 32;
constexpr std::size_t kCsoHeader = 24;

// Where every block lies: its index word, 4 bytes a sector, and for each run of sectors
// whose offsets count from one place (a CCI piece; a CSO piece) that place, the run's end
// and its alignment. CSO index words may be rounded down to the alignment, so a CSO
// block's true end is up to `slack` bytes either side of where the index puts it; the last
// block of a CSO piece that another follows ends somewhere before the piece's end.
struct Block {
    std::uint64_t start = 0;
    std::size_t len = 0;   // by the index (for a piece's last block: to the piece's end)
    std::size_t avail = 0; // the most bytes it may take
    bool known = true;     // len is the index's, give or take slack
    bool lz4 = false;
};

class BlockTable {
public:
    struct Segment {
        std::uint64_t firstSector = 0;
        std::uint64_t count = 0;
        std::uint64_t base = 0;  // the offsets' origin in the pieces
        std::uint64_t end = 0;   // of the segment's last block, in the pieces
        std::uint64_t limit = 0; // no block reads past it: its piece's end
        bool endKnown = true;    // end is an index word, not the piece's end
        unsigned align = 0;
    };
    std::vector<std::uint32_t> words; // one per sector
    std::vector<Segment> segments;
    std::uint64_t slack = 0;
    std::uint64_t longest = UINT64_MAX; // no block takes more

    Block at(std::uint64_t sector) const
    {
        const auto it = std::upper_bound(segments.begin(), segments.end(), sector,
                                         [](std::uint64_t v, const Segment& g) { return v < g.firstSector; });
        const Segment& g = *(it - 1);
        const std::uint32_t w = words[static_cast<std::size_t>(sector)];
        Block b;
        b.start = g.base + (static_cast<std::uint64_t>(w & kOffsetBits) << g.align);
        std::uint64_t end = g.end;
        b.known = g.endKnown;
        if (sector + 1 < g.firstSector + g.count) {
            end = g.base +
                  (static_cast<std::uint64_t>(words[static_cast<std::size_t>(sector + 1)] & kOffsetBits) << g.align);
            b.known = true;
        }
        b.len = static_cast<std::size_t>(end - b.start);
        std::uint64_t most = b.known ? std::min(end + slack, g.limit) : g.limit;
        if (longest < most - std::min(most, b.start))
            most = b.start + longest;
        b.avail = static_cast<std::size_t>(std::max(most, b.start) - b.start);
        b.lz4 = (w & kLz4Bit) != 0;
        return b;
    }
};

EngineError damaged(const MessageTable& m, const QString& shown, std::uint64_t sector, const char* reason)
{
    return EngineError(ErrorKind::Damaged, m, QStringLiteral("Str170"),
                       {shown, QString::number(sector), m.MessageText(reason)});
}

EngineError badHeader(const MessageTable& m, const QString& shown, const QString& what)
{
    return EngineError(ErrorKind::Unsupported, m, QStringLiteral("Str176"), {shown, what});
}

// A CSO block is an LZ4 frame's block: a size word (its top bit set for data stored as it
// is) and the data. The bytes it takes, 0 when it does not give exactly one sector.
std::size_t decodeCsoData(const unsigned char* blob, std::size_t len, unsigned char* out)
{
    if (len < 4)
        return 0;
    const std::uint32_t word = le32(blob);
    const std::uint32_t stored = word & kOffsetBits;
    if (stored == 0 || stored > len - 4)
        return 0;
    if ((word & kLz4Bit) != 0) {
        if (stored != kSectorSize)
            return 0;
        std::memcpy(out, blob + 4, kSectorSize);
        return 4 + stored;
    }
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(blob + 4), reinterpret_cast<char*>(out),
                                      static_cast<int>(stored), static_cast<int>(kSectorSize));
    return n == static_cast<int>(kSectorSize) ? 4 + stored : 0;
}

} // namespace

bool decodeCciBlob(const unsigned char* blob, std::size_t len, unsigned char* out)
{
    if (len < 2 || len > kSectorSize)
        return false;
    const std::size_t pad = blob[0];
    if (1 + pad >= len)
        return false;
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(blob + 1), reinterpret_cast<char*>(out),
                                      static_cast<int>(len - 1 - pad), static_cast<int>(kSectorSize));
    return n == static_cast<int>(kSectorSize);
}

bool decodeCsoBlock(const unsigned char* blob, std::size_t len, unsigned char* out)
{
    return decodeCsoData(blob, len, out) != 0;
}

namespace {

class CompressedImage final : public ImageFile {
public:
    CompressedImage(ImageKind kind, int fd, const QString& shown, std::uint64_t size, const MessageTable& m,
                    std::vector<std::pair<dev_t, ino_t>> ids, std::unique_ptr<PieceStore> store, BlockTable blocks)
        : ImageFile(kind, fd, shown, size, m, std::move(ids)), store_(std::move(store)), blocks_(std::move(blocks))
    {}

    std::size_t readAt(std::uint64_t pos, void* buf, std::size_t len) const override;

private:
    static constexpr std::size_t kRunSectors = 512; // 1 MiB decoded per read of the pieces
    static constexpr std::size_t kSlots = 16;
    struct Slot {
        std::uint64_t sector = UINT64_MAX;
        std::uint64_t lastUse = 0;
        std::array<unsigned char, kSectorSize> bytes;
    };
    void decode(std::uint64_t sector, const Block& b, const unsigned char* blob, std::size_t got,
                unsigned char* out) const;
    void decodeRun(std::uint64_t first, std::size_t count, unsigned char* out) const;
    void readPartial(std::uint64_t sector, std::size_t off, std::size_t n, unsigned char* out) const;

    std::unique_ptr<PieceStore> store_;
    BlockTable blocks_;
    mutable std::mutex cacheMutex_;
    mutable std::array<Slot, kSlots> cache_;
    mutable std::uint64_t clock_ = 0;
};

// got: the bytes at blob the pieces gave, up to the block's avail.
void CompressedImage::decode(std::uint64_t sector, const Block& b, const unsigned char* blob, std::size_t got,
                             unsigned char* out) const
{
    const std::uint64_t slack = blocks_.slack;
    // Short of what the index promises: the piece ends early.
    if (got < b.avail && got + slack < (b.known ? b.len : 1))
        throw damaged(messages_, path(), sector, "Str175");
    bool ok;
    if (!b.lz4) {
        ok = got >= kSectorSize && (!b.known || b.len + slack >= kSectorSize);
        if (ok)
            std::memcpy(out, blob, kSectorSize);
    } else if (kind() == ImageKind::Cci) {
        ok = decodeCciBlob(blob, b.len, out);
    } else {
        const std::size_t used = decodeCsoData(blob, got, out);
        ok = used != 0 && (!b.known || (used <= b.len + slack && b.len <= used + slack));
    }
    if (!ok)
        throw damaged(messages_, path(), sector, got < b.avail ? "Str175" : "Str174");
}

// Neighbouring blocks lie one after the other: one read of the pieces for the run.
void CompressedImage::decodeRun(std::uint64_t first, std::size_t count, unsigned char* out) const
{
    thread_local std::vector<unsigned char> packed;
    thread_local std::vector<Block> run;
    if (first + count > blocks_.words.size())
        throw damaged(messages_, path(), std::max<std::uint64_t>(first, blocks_.words.size()), "Str175");
    std::size_t done = 0;
    while (done < count) {
        const Block head = blocks_.at(first + done);
        const std::uint64_t from = head.start;
        std::uint64_t end = from + head.len;
        std::uint64_t reach = from + head.avail;
        run.clear();
        run.push_back(head);
        while (done + run.size() < count) {
            const Block next = blocks_.at(first + done + run.size());
            if (next.start != end)
                break;
            end += next.len;
            reach = next.start + next.avail;
            run.push_back(next);
        }
        const auto bytes = static_cast<std::size_t>(reach - from);
        if (packed.size() < bytes)
            packed.resize(bytes);
        const std::size_t got = store_->readAt(from, packed.data(), bytes);
        for (std::size_t i = 0; i < run.size(); ++i) {
            const std::uint64_t sector = first + done + i;
            const Block& b = run[i];
            const auto at = static_cast<std::size_t>(b.start - from);
            const std::size_t here = at < got ? std::min(got - at, b.avail) : 0;
            decode(sector, b, packed.data() + at, here, out + (done + i) * kSectorSize);
        }
        done += run.size();
    }
}

void CompressedImage::readPartial(std::uint64_t sector, std::size_t off, std::size_t n, unsigned char* out) const
{
    std::lock_guard<std::mutex> lock(cacheMutex_);
    Slot* victim = &cache_[0];
    for (Slot& s : cache_) {
        if (s.sector == sector) {
            s.lastUse = ++clock_;
            std::memcpy(out, s.bytes.data() + off, n);
            return;
        }
        if (s.lastUse < victim->lastUse)
            victim = &s;
    }
    victim->sector = UINT64_MAX; // stays invalid if the decode throws
    decodeRun(sector, 1, victim->bytes.data());
    victim->sector = sector;
    victim->lastUse = ++clock_;
    std::memcpy(out, victim->bytes.data() + off, n);
}

std::size_t CompressedImage::readAt(std::uint64_t pos, void* buf, std::size_t len) const
{
    // A source that ended inside its last sector: the compressor kept no part of that one,
    // so reads end short before it, as at the end of a truncated file.
    const std::uint64_t end = std::min<std::uint64_t>(size(), blocks_.words.size() * kSectorSize);
    if (pos >= end)
        return 0;
    len = static_cast<std::size_t>(std::min<std::uint64_t>(len, end - pos));
    auto* out = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    while (done < len) {
        const std::uint64_t at = pos + done;
        const std::uint64_t sector = at / kSectorSize;
        const auto off = static_cast<std::size_t>(at % kSectorSize);
        if (off == 0 && len - done >= kSectorSize) {
            // Whole sectors go straight into the caller's buffer.
            const std::size_t count = std::min<std::size_t>((len - done) / kSectorSize, kRunSectors);
            decodeRun(sector, count, out + done);
            done += count * kSectorSize;
            continue;
        }
        const std::size_t n = std::min(len - done, static_cast<std::size_t>(kSectorSize) - off);
        readPartial(sector, off, n, out + done);
        done += n;
    }
    return done;
}

// Without overflow: a header may claim any size.
std::uint64_t sectorsOf(std::uint64_t bytes)
{
    return bytes / kSectorSize + (bytes % kSectorSize != 0 ? 1 : 0);
}

// Appends `words` index words read at `at`; false when the file ends first.
bool readIndex(const PieceStore& store, std::uint64_t at, std::uint64_t words, std::vector<std::uint32_t>& out)
{
    unsigned char raw[64 * 1024];
    out.reserve(out.size() + static_cast<std::size_t>(words));
    for (std::uint64_t done = 0; done < words;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(words - done, sizeof raw / 4));
        if (store.readAt(at + done * 4, raw, n * 4) < n * 4)
            return false;
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(le32(raw + i * 4));
        done += n;
    }
    return true;
}

// Longest a block may be: the sector, padded to the alignment.
std::uint64_t blockLimit(unsigned align)
{
    const std::uint64_t unit = std::uint64_t{1} << align;
    return std::max<std::uint64_t>(kSectorSize, (kSectorSize + unit - 1) / unit * unit);
}

BlockTable cciBlocks(const PieceStore& store, const MessageTable& m, std::uint64_t& total)
{
    BlockTable blocks;
    total = 0;
    const auto& pieces = store.pieces();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const PieceStore::Piece& p = pieces[i];
        const std::uint64_t firstSector = total / kSectorSize;
        unsigned char h[kCciHeader];
        if (store.readAt(p.start, h, sizeof h) < sizeof h || p.size < sizeof h)
            throw damaged(m, p.shownPath, firstSector, "Str175");
        if (std::memcmp(h, "CCIM", 4) != 0)
            throw badHeader(m, p.shownPath, m.MessageText(QStringLiteral("Str514")));
        const std::uint32_t headerSize = le32(h + 4);
        const std::uint64_t usize = le64(h + 8);
        const std::uint64_t indexAt = le64(h + 16);
        const std::uint32_t blockSize = le32(h + 24);
        const unsigned version = h[28], align = h[29];
        if (headerSize != kCciHeader || blockSize != kSectorSize || version != 1 || align > kMaxAlign || usize == 0 ||
            (i + 1 < pieces.size() && usize % kSectorSize != 0))
            throw badHeader(m, p.shownPath,
                            m.format(QStringLiteral("Str515"),
                                     {QString::number(headerSize), QString::number(blockSize), QString::number(version),
                                      QString::number(align), QString::number(usize)}));
        const std::uint64_t n = sectorsOf(usize);
        if (indexAt < kCciHeader || indexAt > p.size || (p.size - indexAt) / 4 < n + 1)
            throw damaged(m, p.shownPath, firstSector, "Str175");
        std::vector<std::uint32_t> index;
        if (!readIndex(store, p.start + indexAt, n + 1, index))
            throw damaged(m, p.shownPath, firstSector, "Str175");
        // A header that claims less than the piece holds, or an index whose end is not where
        // the index starts, would shift every sector after it.
        const std::uint64_t indexEnd = static_cast<std::uint64_t>(index[n] & kOffsetBits) << align;
        if (indexEnd != indexAt)
            throw EngineError(ErrorKind::Damaged, m, QStringLiteral("Str243"),
                              {p.shownPath, QString::number(indexEnd), QString::number(indexAt)});
        if (p.size != indexAt + (n + 1) * 4)
            throw EngineError(ErrorKind::Damaged, m, QStringLiteral("Str242"),
                              {p.shownPath, QString::number(usize), QString::number((p.size - indexAt) / 4 - 1)});
        const std::uint64_t limit = blockLimit(align);
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint64_t sector = firstSector + k;
            const std::uint64_t s = static_cast<std::uint64_t>(index[k] & kOffsetBits) << align;
            const std::uint64_t e = static_cast<std::uint64_t>(index[k + 1] & kOffsetBits) << align;
            const bool lz4 = (index[k] & kLz4Bit) != 0;
            if (s < kCciHeader || e > indexAt)
                throw damaged(m, p.shownPath, sector, "Str172");
            if (e < s)
                throw damaged(m, p.shownPath, sector, "Str171");
            if (e - s > limit)
                throw damaged(m, p.shownPath, sector, "Str173");
            if (!lz4 && e - s < kSectorSize)
                throw damaged(m, p.shownPath, sector, "Str174");
        }
        BlockTable::Segment g;
        g.firstSector = firstSector;
        g.count = n;
        g.base = p.start;
        g.end = p.start + indexEnd;
        g.limit = g.end;
        g.align = align;
        blocks.segments.push_back(g);
        blocks.words.insert(blocks.words.end(), index.begin(), index.end() - 1);
        total += usize;
    }
    return blocks;
}

BlockTable csoBlocks(const PieceStore& store, const QString& shown, const MessageTable& m, bool namedAsSet,
                     std::uint64_t& total)
{
    const auto& pieces = store.pieces();
    unsigned char h[kCsoHeader + 4];
    if (store.readAt(0, h, sizeof h) < sizeof h || pieces[0].size < sizeof h)
        throw damaged(m, shown, 0, "Str175");
    const std::uint32_t headerSize = le32(h + 4);
    total = le64(h + 8);
    const std::uint32_t blockSize = le32(h + 16);
    const unsigned version = h[20], align = h[21];
    if (headerSize != kCsoHeader || blockSize != kSectorSize || version != 2 || align > kMaxAlign || total == 0)
        throw badHeader(m, shown,
                        m.format(QStringLiteral("Str515"),
                                 {QString::number(headerSize), QString::number(blockSize), QString::number(version),
                                  QString::number(align), QString::number(total)}));
    const std::uint64_t unit = std::uint64_t{1} << align;
    std::uint64_t n = sectorsOf(total);
    // The console's compressor stores only the whole sectors of a source that ends inside
    // one, and its index then holds one word fewer: the data starts right after it.
    const std::uint64_t whole = total / kSectorSize;
    if (total % kSectorSize != 0 && whole > 0 && whole < (UINT64_MAX - kCsoHeader) / 8) {
        const std::uint64_t firstAt = static_cast<std::uint64_t>(le32(h + kCsoHeader) & kOffsetBits) << align;
        if (firstAt == (kCsoHeader + (whole + 1) * 4 + unit - 1) / unit * unit)
            n = whole;
    }
    if ((pieces[0].size - kCsoHeader) / 4 < n + 1)
        throw damaged(m, shown, 0, "Str175");
    BlockTable blocks;
    blocks.slack = unit - 1;
    std::vector<std::uint32_t>& index = blocks.words;
    if (!readIndex(store, kCsoHeader, n + 1, index))
        throw damaged(m, shown, 0, "Str175");
    // A set named as one whose index needs more than the first piece lacks its second.
    const auto beyond = [&](std::uint64_t sector, const char* reason) {
        if (namedAsSet && pieces.size() == 1)
            return EngineError(ErrorKind::SetIncomplete, m, QStringLiteral("Str177"), {shown, QStringLiteral("2")});
        return damaged(m, shown, sector, reason);
    };
    // A block takes at most a size word and a stored sector, then its alignment padding.
    const std::uint64_t longest = 4 + kSectorSize + blocks.slack;
    blocks.longest = longest;
    std::size_t piece = 0;
    std::uint64_t raw = static_cast<std::uint64_t>(index[0] & kOffsetBits) << align;
    std::uint64_t start = raw;
    if (start < kCsoHeader + (n + 1) * 4)
        throw damaged(m, shown, 0, "Str172");
    BlockTable::Segment g;
    g.align = align;
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint64_t next = static_cast<std::uint64_t>(index[k + 1] & kOffsetBits) << align;
        const bool lz4 = (index[k] & kLz4Bit) != 0;
        std::uint64_t nextStart;
        if (next < raw) {
            // The next block opens the next piece; this one ends where its data ends, before
            // the padding of its piece.
            if (piece + 1 >= pieces.size())
                throw beyond(k, "Str171");
            const std::uint64_t pieceEnd = pieces[piece].start + pieces[piece].size;
            if (start >= pieceEnd)
                throw beyond(k, "Str172");
            g.count = k + 1 - g.firstSector;
            g.end = pieceEnd;
            g.limit = pieceEnd;
            g.endKnown = false;
            blocks.segments.push_back(g);
            ++piece;
            g.firstSector = k + 1;
            g.base = pieces[piece].start;
            nextStart = pieces[piece].start + next;
        } else {
            const std::uint64_t end = pieces[piece].start + next;
            nextStart = end;
            if (end > store.size() || start > end)
                throw beyond(k, "Str172");
            if (end - start > longest)
                throw damaged(m, shown, k, "Str173");
            if (!lz4 && end - start + blocks.slack < kSectorSize)
                throw damaged(m, shown, k, "Str174");
        }
        raw = next;
        start = nextStart;
    }
    if (g.firstSector < n) {
        g.count = n - g.firstSector;
        g.end = start; // the end word's place
        g.limit = store.size();
        g.endKnown = true;
        blocks.segments.push_back(g);
    }
    index.pop_back(); // the end word: the last segment keeps it
    return blocks;
}

} // namespace

std::shared_ptr<ImageFile> openCompressed(std::unique_ptr<PieceStore> store, ImageKind kind, int fd,
                                          const QString& shownPath, const MessageTable& messages,
                                          std::vector<std::pair<dev_t, ino_t>> ids, bool namedAsSet)
{
    if (kind == ImageKind::Cci && namedAsSet && store->pieces().size() == 1)
        throw EngineError(ErrorKind::SetIncomplete, messages, QStringLiteral("Str177"),
                          {shownPath, QStringLiteral("2")});
    std::uint64_t total = 0;
    BlockTable blocks = kind == ImageKind::Cci ? cciBlocks(*store, messages, total)
                                               : csoBlocks(*store, shownPath, messages, namedAsSet, total);
    return std::make_shared<CompressedImage>(kind, fd, shownPath, total, messages, std::move(ids), std::move(store),
                                             std::move(blocks));
}

} // namespace zivu
