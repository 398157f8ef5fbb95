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

struct CciHeader {
    std::uint64_t usize = 0; // the image bytes the piece holds
    std::uint64_t indexAt = 0;
    unsigned align = 0;
};

// A CCI piece's header, refused unless it is one this reader knows.
CciHeader cciHeader(const PieceStore& store, const PieceStore::Piece& p, bool last, std::uint64_t firstSector,
                    const MessageTable& m)
{
    unsigned char h[kCciHeader];
    if (store.readAt(p.start, h, sizeof h) < sizeof h || p.size < sizeof h)
        throw damaged(m, p.shownPath, firstSector, "Str175");
    if (std::memcmp(h, "CCIM", 4) != 0)
        throw badHeader(m, p.shownPath, m.MessageText(QStringLiteral("Str514")));
    CciHeader c;
    const std::uint32_t headerSize = le32(h + 4);
    c.usize = le64(h + 8);
    c.indexAt = le64(h + 16);
    const std::uint32_t blockSize = le32(h + 24);
    const unsigned version = h[28];
    c.align = h[29];
    if (headerSize != kCciHeader || blockSize != kSectorSize || version != 1 || c.align > kMaxAlign || c.usize == 0 ||
        (!last && c.usize % kSectorSize != 0))
        throw badHeader(m, p.shownPath,
                        m.format(QStringLiteral("Str515"),
                                 {QString::number(headerSize), QString::number(blockSize), QString::number(version),
                                  QString::number(c.align), QString::number(c.usize)}));
    return c;
}

// A CCI piece's index: a word for each of its n sectors, then the end word.
std::vector<std::uint32_t> cciIndex(const PieceStore& store, const PieceStore::Piece& p, const CciHeader& c,
                                    std::uint64_t n, std::uint64_t firstSector, const MessageTable& m)
{
    if (c.indexAt < kCciHeader || c.indexAt > p.size || (p.size - c.indexAt) / 4 < n + 1)
        throw damaged(m, p.shownPath, firstSector, "Str175");
    std::vector<std::uint32_t> index;
    if (!readIndex(store, p.start + c.indexAt, n + 1, index))
        throw damaged(m, p.shownPath, firstSector, "Str175");
    // A header that claims less than the piece holds, or an index whose end is not where
    // the index starts, would shift every sector after it.
    const std::uint64_t indexEnd = static_cast<std::uint64_t>(index[n] & kOffsetBits) << c.align;
    if (indexEnd != c.indexAt)
        throw EngineError(ErrorKind::Damaged, m, QStringLiteral("Str243"),
                          {p.shownPath, QString::number(indexEnd), QString::number(c.indexAt)});
    if (p.size != c.indexAt + (n + 1) * 4)
        throw EngineError(ErrorKind::Damaged, m, QStringLiteral("Str242"),
                          {p.shownPath, QString::number(c.usize), QString::number((p.size - c.indexAt) / 4 - 1)});
    return index;
}

// Every block of a CCI piece lies between its header and its index, in order, no longer
// than a padded sector, and a block stored as it is holds a whole sector.
void checkCciBlocks(const std::vector<std::uint32_t>& index, const CciHeader& c, const QString& shown,
                    std::uint64_t firstSector, const MessageTable& m)
{
    const std::uint64_t limit = blockLimit(c.align);
    for (std::size_t k = 0; k + 1 < index.size(); ++k) {
        const std::uint64_t sector = firstSector + k;
        const std::uint64_t s = static_cast<std::uint64_t>(index[k] & kOffsetBits) << c.align;
        const std::uint64_t e = static_cast<std::uint64_t>(index[k + 1] & kOffsetBits) << c.align;
        const bool lz4 = (index[k] & kLz4Bit) != 0;
        if (s < kCciHeader || e > c.indexAt)
            throw damaged(m, shown, sector, "Str172");
        if (e < s)
            throw damaged(m, shown, sector, "Str171");
        if (e - s > limit)
            throw damaged(m, shown, sector, "Str173");
        if (!lz4 && e - s < kSectorSize)
            throw damaged(m, shown, sector, "Str174");
    }
}

BlockTable cciBlocks(const PieceStore& store, const MessageTable& m, std::uint64_t& total)
{
    BlockTable blocks;
    total = 0;
    const auto& pieces = store.pieces();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const PieceStore::Piece& p = pieces[i];
        const std::uint64_t firstSector = total / kSectorSize;
        const CciHeader c = cciHeader(store, p, i + 1 == pieces.size(), firstSector, m);
        const std::uint64_t n = sectorsOf(c.usize);
        const std::vector<std::uint32_t> index = cciIndex(store, p, c, n, firstSector, m);
        checkCciBlocks(index, c, p.shownPath, firstSector, m);
        BlockTable::Segment g;
        g.firstSector = firstSector;
        g.count = n;
        g.base = p.start;
        g.end = p.start + c.indexAt; // where the index's end word points
        g.limit = g.end;
        g.align = c.align;
        blocks.segments.push_back(g);
        blocks.words.insert(blocks.words.end(), index.begin(), index.end() - 1);
        total += c.usize;
    }
    return blocks;
}

struct CsoHeader {
    std::uint64_t total = 0; // the image's bytes
    unsigned align = 0;
    std::uint32_t firstWord = 0; // of the index
};

// The CSO header, refused unless it is one this reader knows.
CsoHeader csoHeader(const PieceStore& store, const QString& shown, const MessageTable& m)
{
    unsigned char h[kCsoHeader + 4];
    if (store.readAt(0, h, sizeof h) < sizeof h || store.pieces()[0].size < sizeof h)
        throw damaged(m, shown, 0, "Str175");
    CsoHeader c;
    const std::uint32_t headerSize = le32(h + 4);
    c.total = le64(h + 8);
    const std::uint32_t blockSize = le32(h + 16);
    const unsigned version = h[20];
    c.align = h[21];
    c.firstWord = le32(h + kCsoHeader);
    if (headerSize != kCsoHeader || blockSize != kSectorSize || version != 2 || c.align > kMaxAlign || c.total == 0)
        throw badHeader(m, shown,
                        m.format(QStringLiteral("Str515"),
                                 {QString::number(headerSize), QString::number(blockSize), QString::number(version),
                                  QString::number(c.align), QString::number(c.total)}));
    return c;
}

// The sectors the index holds words for. The console's compressor stores only the whole
// sectors of a source that ends inside one, and its index then holds one word fewer: the
// data starts right after it.
std::uint64_t csoSectors(const CsoHeader& c)
{
    const std::uint64_t unit = std::uint64_t{1} << c.align;
    const std::uint64_t whole = c.total / kSectorSize;
    if (c.total % kSectorSize != 0 && whole > 0 && whole < (UINT64_MAX - kCsoHeader) / 8) {
        const std::uint64_t firstAt = static_cast<std::uint64_t>(c.firstWord & kOffsetBits) << c.align;
        if (firstAt == (kCsoHeader + (whole + 1) * 4 + unit - 1) / unit * unit)
            return whole;
    }
    return sectorsOf(c.total);
}

// Cuts a CSO index into segments, one a piece: each piece's offsets count from its own
// start. Every block is checked against the piece it lies in.
class CsoSegments {
public:
    CsoSegments(const PieceStore& store, const QString& shown, const MessageTable& m, bool namedAsSet,
                BlockTable& blocks, unsigned align)
        : store_(store), shown_(shown), m_(m), namedAsSet_(namedAsSet), blocks_(blocks)
    {
        g_.align = align;
    }

    void cut(std::uint64_t n)
    {
        std::uint64_t raw = offsetAt(0);
        start_ = raw;
        if (start_ < kCsoHeader + (n + 1) * 4)
            throw damaged(m_, shown_, 0, "Str172");
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint64_t next = offsetAt(k + 1);
            // An offset that goes back opens the next piece.
            start_ = next < raw ? openNextPiece(k, next) : blockEnd(k, next);
            raw = next;
        }
        if (g_.firstSector < n) {
            g_.count = n - g_.firstSector;
            g_.end = start_; // the end word's place
            g_.limit = store_.size();
            g_.endKnown = true;
            blocks_.segments.push_back(g_);
        }
    }

private:
    std::uint64_t offsetAt(std::uint64_t k) const
    {
        return static_cast<std::uint64_t>(blocks_.words[static_cast<std::size_t>(k)] & kOffsetBits) << g_.align;
    }

    // A set named as one whose index needs more than the first piece lacks its second.
    EngineError beyond(std::uint64_t sector, const char* reason) const
    {
        if (namedAsSet_ && store_.pieces().size() == 1)
            return EngineError(ErrorKind::SetIncomplete, m_, QStringLiteral("Str177"), {shown_, QStringLiteral("2")});
        return damaged(m_, shown_, sector, reason);
    }

    // Block k is the last of its piece: it ends where its data ends, before the padding of
    // its piece. The next block's start.
    std::uint64_t openNextPiece(std::uint64_t k, std::uint64_t next)
    {
        const auto& pieces = store_.pieces();
        if (piece_ + 1 >= pieces.size())
            throw beyond(k, "Str171");
        const std::uint64_t pieceEnd = pieces[piece_].start + pieces[piece_].size;
        if (start_ >= pieceEnd)
            throw beyond(k, "Str172");
        g_.count = k + 1 - g_.firstSector;
        g_.end = pieceEnd;
        g_.limit = pieceEnd;
        g_.endKnown = false;
        blocks_.segments.push_back(g_);
        ++piece_;
        g_.firstSector = k + 1;
        g_.base = pieces[piece_].start;
        return pieces[piece_].start + next;
    }

    // Block k ends where the next begins, in the same piece. Its end.
    std::uint64_t blockEnd(std::uint64_t k, std::uint64_t next) const
    {
        const bool lz4 = (blocks_.words[static_cast<std::size_t>(k)] & kLz4Bit) != 0;
        const std::uint64_t end = store_.pieces()[piece_].start + next;
        if (end > store_.size() || start_ > end)
            throw beyond(k, "Str172");
        if (end - start_ > blocks_.longest)
            throw damaged(m_, shown_, k, "Str173");
        if (!lz4 && end - start_ + blocks_.slack < kSectorSize)
            throw damaged(m_, shown_, k, "Str174");
        return end;
    }

    const PieceStore& store_;
    const QString& shown_;
    const MessageTable& m_;
    bool namedAsSet_;
    BlockTable& blocks_;
    BlockTable::Segment g_;   // the segment being cut
    std::size_t piece_ = 0;   // it lies in
    std::uint64_t start_ = 0; // of the block looked at, in the pieces
};

BlockTable csoBlocks(const PieceStore& store, const QString& shown, const MessageTable& m, bool namedAsSet,
                     std::uint64_t& total)
{
    const CsoHeader c = csoHeader(store, shown, m);
    total = c.total;
    const std::uint64_t n = csoSectors(c);
    if ((store.pieces()[0].size - kCsoHeader) / 4 < n + 1)
        throw damaged(m, shown, 0, "Str175");
    BlockTable blocks;
    blocks.slack = (std::uint64_t{1} << c.align) - 1;
    if (!readIndex(store, kCsoHeader, n + 1, blocks.words))
        throw damaged(m, shown, 0, "Str175");
    // A block takes at most a size word and a stored sector, then its alignment padding.
    blocks.longest = 4 + kSectorSize + blocks.slack;
    CsoSegments(store, shown, m, namedAsSet, blocks, c.align).cut(n);
    blocks.words.pop_back(); // the end word: the last segment keeps it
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
