#include "utils/export/xlswriter.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>

#include <QSaveFile>
#include <QString>

#include "utils/base/trace.h"

// The file is built in two layers. The inner one is the workbook stream: BIFF8 records, each a
// 2-byte type, a 2-byte data length and at most 8224 bytes of data. The workbook globals come
// first (fonts, cell formats, one BOUNDSHEET per sheet, the shared-string table), then one
// substream per sheet whose cells are LABELSST records pointing into that table, grouped in row
// blocks of up to 32 rows that INDEX and DBCELL records locate. The outer layer is a compound
// file (version 3, 512-byte sectors) holding that stream under the name "Workbook". The stream
// always occupies the sectors right after the header, so the file is header + stream + tail and
// the stream is never copied.

namespace sornex::exports {
namespace {

// ---------------------------------------------------------------------------------------------
// Little-endian output.

void put8(std::string& out, std::uint32_t v)
{
    out.push_back(static_cast<char>(v & 0xFFu));
}

void put16(std::string& out, std::uint32_t v)
{
    const char bytes[2] = {static_cast<char>(v & 0xFFu), static_cast<char>((v >> 8) & 0xFFu)};
    out.append(bytes, 2);
}

void put32(std::string& out, std::uint32_t v)
{
    const char bytes[4] = {static_cast<char>(v & 0xFFu), static_cast<char>((v >> 8) & 0xFFu),
                           static_cast<char>((v >> 16) & 0xFFu), static_cast<char>((v >> 24) & 0xFFu)};
    out.append(bytes, 4);
}

void patch16(std::string& out, std::size_t pos, std::uint32_t v)
{
    out[pos] = static_cast<char>(v & 0xFFu);
    out[pos + 1] = static_cast<char>((v >> 8) & 0xFFu);
}

void patch32(std::string& out, std::size_t pos, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[pos + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFFu);
}

// Stream positions are 32-bit in BIFF8 and in the compound file's size fields.
std::uint32_t position(const std::string& out)
{
    if (out.size() > 0xFFFFFFFFu)
        throw Error("workbook too large: the workbook stream exceeds 4 GiB");
    return static_cast<std::uint32_t>(out.size());
}

// ---------------------------------------------------------------------------------------------
// BIFF8 records.

constexpr std::size_t max_record_data = 8224;

enum RecordType : std::uint16_t
{
    rec_eof = 0x000A,
    rec_calcprecision = 0x000E,
    rec_protect = 0x0012,
    rec_password = 0x0013,
    rec_windowprotect = 0x0019,
    rec_date1904 = 0x0022,
    rec_font = 0x0031,
    rec_continue = 0x003C,
    rec_window1 = 0x003D,
    rec_backup = 0x0040,
    rec_codepage = 0x0042,
    rec_defcolwidth = 0x0055,
    rec_writeaccess = 0x005C,
    rec_boundsheet = 0x0085,
    rec_country = 0x008C,
    rec_hideobj = 0x008D,
    rec_mms = 0x00C1,
    rec_dbcell = 0x00D7,
    rec_bookbool = 0x00DA,
    rec_xf = 0x00E0,
    rec_interfacehdr = 0x00E1,
    rec_interfaceend = 0x00E2,
    rec_rrtabid = 0x013D,
    rec_useselfs = 0x0160,
    rec_dsf = 0x0161,
    rec_prot4rev = 0x01AF,
    rec_refreshall = 0x01B7,
    rec_prot4revpass = 0x01BC,
    rec_sst = 0x00FC,
    rec_labelsst = 0x00FD,
    rec_extsst = 0x00FF,
    rec_dimensions = 0x0200,
    rec_row = 0x0208,
    rec_index = 0x020B,
    rec_window2 = 0x023E,
    rec_style = 0x0293,
    rec_bof = 0x0809,
};

constexpr std::uint16_t bof_globals = 0x0005;
constexpr std::uint16_t bof_worksheet = 0x0010;
constexpr std::uint16_t default_cell_xf = 15; // the first cell format after the 15 style formats
constexpr std::size_t row_record_size = 4 + 16;
constexpr std::size_t labelsst_record_size = 4 + 10;
constexpr std::uint32_t rows_per_block = 32;

void record_header(std::string& out, std::uint16_t type, std::size_t length)
{
    put16(out, type);
    put16(out, static_cast<std::uint32_t>(length));
}

void write_bof(std::string& out, std::uint16_t substream)
{
    record_header(out, rec_bof, 16);
    put16(out, 0x0600); // BIFF8
    put16(out, substream);
    put16(out, 0x0DBB); // build
    put16(out, 0x07CC); // year of the build
    put32(out, 0);      // file history flags
    put32(out, 0x0006); // lowest BIFF version that can read the file
}

void write_eof(std::string& out)
{
    record_header(out, rec_eof, 0);
}

bool fits_one_byte(std::u16string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char16_t u) { return u <= 0xFF; });
}

// Characters of a BIFF8 string: one byte each when every high byte is zero ("compressed"),
// else two bytes each, little-endian. Returns the end of what was written.
char* encode_chars(char* p, std::u16string_view text, bool wide)
{
    if (wide) {
        for (const char16_t u : text) {
            *p++ = static_cast<char>(u & 0xFFu);
            *p++ = static_cast<char>((u >> 8) & 0xFFu);
        }
    } else {
        for (const char16_t u : text)
            *p++ = static_cast<char>(u & 0xFFu);
    }
    return p;
}

void put_chars(std::string& out, std::u16string_view text, bool wide)
{
    const std::size_t start = out.size();
    out.resize(start + text.size() * (wide ? 2 : 1));
    encode_chars(&out[start], text, wide);
}

void write_small_record(std::string& out, std::uint16_t type, std::initializer_list<std::uint16_t> fields)
{
    record_header(out, type, 2 * fields.size());
    for (const std::uint16_t f : fields)
        put16(out, f);
}

// The workbook globals up to the fonts: user interface, writer, code page, the sheets' tab
// order, no protection, the first window, and the workbook options, all at their defaults.
void write_globals_head(std::string& out, std::size_t sheet_count)
{
    write_small_record(out, rec_interfacehdr, {1200});
    write_small_record(out, rec_mms, {0});
    write_small_record(out, rec_interfaceend, {});

    static const char writer[] = "Sornex";
    const std::size_t writer_length = sizeof writer - 1;
    record_header(out, rec_writeaccess, 112);
    put16(out, static_cast<std::uint32_t>(writer_length));
    put8(out, 0); // one byte per character
    out.append(writer, writer_length);
    out.append(112 - 3 - writer_length, ' ');

    write_small_record(out, rec_codepage, {1200}); // UTF-16
    write_small_record(out, rec_dsf, {0});
    record_header(out, rec_rrtabid, 2 * sheet_count);
    for (std::size_t i = 0; i < sheet_count; ++i)
        put16(out, static_cast<std::uint32_t>(i + 1));

    write_small_record(out, rec_windowprotect, {0});
    write_small_record(out, rec_protect, {0});
    write_small_record(out, rec_password, {0});
    write_small_record(out, rec_prot4rev, {0});
    write_small_record(out, rec_prot4revpass, {0});

    write_small_record(out, rec_window1,
                       {0, 0,           // position
                        0x4000, 0x2000, // width and height
                        0x0038,         // horizontal and vertical scroll bars, sheet tabs
                        0, 0, 1,        // active sheet, first visible tab, selected sheets
                        600});          // tab bar width ratio (per mille)

    write_small_record(out, rec_backup, {0});
    write_small_record(out, rec_hideobj, {0});
    write_small_record(out, rec_date1904, {0});
    write_small_record(out, rec_calcprecision, {1});
    write_small_record(out, rec_refreshall, {0});
    write_small_record(out, rec_bookbool, {0});
}

// Fonts, cell formats and the one style.
void write_globals_formatting(std::string& out)
{
    // Four fonts, indices 0 to 3 (index 4 is never written in BIFF): Arial 10 pt.
    static const char font_name[] = "Arial";
    const std::size_t name_length = sizeof font_name - 1;
    for (int i = 0; i < 4; ++i) {
        record_header(out, rec_font, 16 + name_length);
        put16(out, 200);    // height in twips
        put16(out, 0);      // attributes
        put16(out, 0x7FFF); // automatic colour
        put16(out, 400);    // normal weight
        put16(out, 0);      // no super- or subscript
        put8(out, 0);       // no underline
        put8(out, 0);       // font family
        put8(out, 0);       // character set
        put8(out, 0);
        put8(out, static_cast<std::uint32_t>(name_length));
        put8(out, 0); // one byte per character
        out.append(font_name, name_length);
    }

    // Fifteen style formats (the first is "Normal"), then the one cell format all cells use.
    for (int i = 0; i < 16; ++i) {
        const bool style = i < 15;
        record_header(out, rec_xf, 20);
        put16(out, 0);                           // font
        put16(out, 0);                           // number format "General"
        put16(out, style ? 0xFFF5 : 0x0001);     // locked; style formats have no parent
        put8(out, 0x20);                         // aligned at the bottom
        put8(out, 0);                            // no rotation
        put8(out, 0);                            // no indent
        put8(out, style && i > 0 ? 0xF4 : 0x00); // attribute groups
        put32(out, 0);                           // no borders
        put32(out, 0);
        put16(out, 0x20C0); // pattern colours: system foreground and background
    }

    record_header(out, rec_style, 4);
    put16(out, 0x8000); // built-in style on style format 0
    put8(out, 0);       // "Normal"
    put8(out, 0xFF);
}

// A cell text as the string table stores it: one byte per character when every code unit is
// below 0x100 ("compressed"), else two bytes per UTF-16 code unit, little-endian.
struct EncodedText
{
    const char* data;
    std::uint32_t units;
    bool wide;

    std::size_t bytes() const { return std::size_t(units) * (wide ? 2 : 1); }
    std::uint32_t unit(std::size_t i) const
    {
        const auto byte = [this](std::size_t at) { return std::uint32_t(static_cast<unsigned char>(data[at])); };
        return wide ? byte(2 * i) | byte(2 * i + 1) << 8 : byte(i);
    }
    bool operator==(const EncodedText& other) const
    {
        return units == other.units && wide == other.wide && std::memcmp(data, other.data, bytes()) == 0;
    }
};

// A surrogate pair is one character; readers that decode each record on its own would fail on
// a pair split between two records.
bool is_pair_split(const EncodedText& text, std::size_t at)
{
    return text.wide && at > 0 && at < text.units && (text.unit(at - 1) & 0xFC00) == 0xD800 &&
           (text.unit(at) & 0xFC00) == 0xDC00;
}

std::size_t units_of_first_character(const EncodedText& text)
{
    return text.units == 0 ? 0 : is_pair_split(text, 1) ? 2 : 1;
}

struct SstPlacement
{
    std::uint32_t position; // stream position of the string's header
    std::uint32_t offset;   // from the start of the record that holds it
};

// The shared-string table: SST, then CONTINUE records where it outgrows one record. A string's
// header is never split and comes with at least its first character; the characters may continue
// in the next record, which then starts with one byte giving their width. Neither a two-byte
// character nor a surrogate pair is ever split.
void write_sst(std::string& out, const std::vector<EncodedText>& strings, std::uint32_t references,
               std::uint32_t bucket_size, std::vector<SstPlacement>& buckets)
{
    std::size_t record_start = out.size();
    record_header(out, rec_sst, 0);
    put32(out, references);
    put32(out, static_cast<std::uint32_t>(strings.size()));
    std::size_t used = 8;

    auto next_record = [&]() {
        patch16(out, record_start + 2, static_cast<std::uint32_t>(out.size() - record_start - 4));
        record_start = out.size();
        record_header(out, rec_continue, 0);
        used = 0;
    };

    for (std::size_t i = 0; i < strings.size(); ++i) {
        const EncodedText& text = strings[i];
        const std::size_t unit = text.wide ? 2 : 1;
        if (used + 3 + units_of_first_character(text) * unit > max_record_data)
            next_record();
        if (i % bucket_size == 0)
            buckets.push_back({position(out), static_cast<std::uint32_t>(out.size() - record_start)});
        put16(out, text.units);
        put8(out, text.wide ? 1 : 0);
        used += 3;
        std::size_t done = 0;
        for (;;) {
            std::size_t take = std::min((max_record_data - used) / unit, text.units - done);
            if (take > 0 && is_pair_split(text, done + take))
                --take;
            out.append(text.data + done * unit, take * unit);
            used += take * unit;
            done += take;
            if (done == text.units)
                break;
            next_record();
            put8(out, text.wide ? 1 : 0);
            used = 1;
        }
    }
    patch16(out, record_start + 2, static_cast<std::uint32_t>(out.size() - record_start - 4));
}

// EXTSST: where every bucket of bucket_size strings begins, for quick lookup.
void write_extsst(std::string& out, std::uint32_t bucket_size, const std::vector<SstPlacement>& buckets)
{
    record_header(out, rec_extsst, 2 + 8 * buckets.size());
    put16(out, bucket_size);
    for (const SstPlacement& b : buckets) {
        put32(out, b.position);
        put16(out, b.offset);
        put16(out, 0);
    }
}

void write_boundsheet(std::string& out, std::u16string_view name)
{
    const bool wide = !fits_one_byte(name);
    record_header(out, rec_boundsheet, 8 + name.size() * (wide ? 2 : 1));
    put32(out, 0); // position of the sheet's BOF, filled in when the sheet is written
    put8(out, 0);  // visible
    put8(out, 0);  // worksheet
    put8(out, static_cast<std::uint32_t>(name.size()));
    put8(out, wide ? 1 : 0);
    put_chars(out, name, wide);
}

// One resolved cell of a sheet: its row and column and the index of its text in the table.
struct SheetCell
{
    std::uint32_t row;
    std::uint32_t column;
    std::uint32_t isst;
};

void write_sheet(std::string& out, const std::vector<SheetCell>& cells, bool active)
{
    write_bof(out, bof_worksheet);

    // Rows that hold cells, as ranges of the (row, column)-sorted cells.
    struct RowSpan
    {
        std::uint32_t row;
        std::size_t begin;
        std::size_t end;
    };
    std::vector<RowSpan> rows;
    std::uint32_t first_column = 0;
    std::uint32_t last_column = 0; // one past
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (rows.empty() || rows.back().row != cells[i].row)
            rows.push_back({cells[i].row, i, i});
        rows.back().end = i + 1;
        first_column = i == 0 ? cells[i].column : std::min(first_column, cells[i].column);
        last_column = std::max(last_column, cells[i].column + 1);
    }
    const std::uint32_t first_row = rows.empty() ? 0 : rows.front().row;
    const std::uint32_t last_row = rows.empty() ? 0 : rows.back().row + 1; // one past
    const std::size_t blocks = (rows.size() + rows_per_block - 1) / rows_per_block;

    record_header(out, rec_index, 16 + 4 * blocks);
    put32(out, 0);
    put32(out, first_row);
    put32(out, last_row);
    const std::size_t defcolwidth_slot = out.size();
    put32(out, 0);
    const std::size_t dbcell_slots = out.size();
    out.append(4 * blocks, '\0');

    patch32(out, defcolwidth_slot, position(out));
    record_header(out, rec_defcolwidth, 2);
    put16(out, 8);

    record_header(out, rec_dimensions, 14);
    put32(out, first_row);
    put32(out, last_row);
    put16(out, first_column);
    put16(out, last_column);
    put16(out, 0);

    std::vector<std::uint16_t> cell_offsets;
    for (std::size_t block = 0; block < blocks; ++block) {
        const std::size_t begin = block * rows_per_block;
        const std::size_t end = std::min(rows.size(), begin + rows_per_block);
        const std::size_t first_row_record = out.size();
        for (std::size_t r = begin; r < end; ++r) {
            record_header(out, rec_row, 16);
            put16(out, rows[r].row);
            put16(out, cells[rows[r].begin].column);
            put16(out, cells[rows[r].end - 1].column + 1);
            put16(out, 0x00FF);     // default height, 12.75 pt
            put16(out, 0);          // reserved
            put16(out, 0);          // unused
            put32(out, 0x000F0100); // no outline, height in sync with the font, default format 15
        }
        // The first cell of the block's first row, counted from the end of its first ROW record;
        // each further row's first cell, counted from the previous row's first cell.
        cell_offsets.clear();
        cell_offsets.push_back(static_cast<std::uint16_t>((end - begin - 1) * row_record_size));
        for (std::size_t r = begin; r < end; ++r) {
            if (r + 1 < end)
                cell_offsets.push_back(
                    static_cast<std::uint16_t>((rows[r].end - rows[r].begin) * labelsst_record_size));
            for (std::size_t i = rows[r].begin; i < rows[r].end; ++i) {
                char record[labelsst_record_size];
                const std::uint32_t fields[] = {rec_labelsst, 10, cells[i].row, cells[i].column, default_cell_xf};
                for (int f = 0; f < 5; ++f) {
                    record[2 * f] = static_cast<char>(fields[f] & 0xFFu);
                    record[2 * f + 1] = static_cast<char>((fields[f] >> 8) & 0xFFu);
                }
                for (int b = 0; b < 4; ++b)
                    record[10 + b] = static_cast<char>((cells[i].isst >> (8 * b)) & 0xFFu);
                out.append(record, sizeof record);
            }
        }
        const std::uint32_t dbcell = position(out);
        patch32(out, dbcell_slots + 4 * block, dbcell);
        record_header(out, rec_dbcell, 4 + 2 * cell_offsets.size());
        put32(out, static_cast<std::uint32_t>(dbcell - first_row_record));
        for (const std::uint16_t offset : cell_offsets)
            put16(out, offset);
    }

    // Grid, headers, zero values and outline symbols shown; the active sheet is also selected.
    record_header(out, rec_window2, 18);
    put16(out, active ? 0x06B6 : 0x00B6);
    put16(out, 0);    // top row
    put16(out, 0);    // left column
    put16(out, 0x40); // grid colour: automatic
    put16(out, 0);
    put16(out, 0); // zoom in page-break preview: default
    put16(out, 0); // zoom: default
    put16(out, 0);
    put16(out, 0);

    write_eof(out);
}

// ---------------------------------------------------------------------------------------------
// The compound file around the stream.

constexpr std::size_t sector_size = 512;
constexpr std::size_t mini_sector_size = 64;
constexpr std::size_t mini_stream_cutoff = 4096;
constexpr std::uint32_t ids_per_sector = sector_size / 4;
constexpr std::uint32_t header_difat_entries = 109;
constexpr std::uint32_t free_sector = 0xFFFFFFFF;
constexpr std::uint32_t end_of_chain = 0xFFFFFFFE;
constexpr std::uint32_t fat_sector = 0xFFFFFFFD;
constexpr std::uint32_t difat_sector = 0xFFFFFFFC;
constexpr std::uint32_t no_stream = 0xFFFFFFFF;
constexpr std::uint32_t max_regular_sector = 0xFFFFFFFA;

std::uint32_t sectors_for(std::uint64_t bytes, std::uint64_t unit)
{
    const std::uint64_t count = (bytes + unit - 1) / unit;
    if (count > max_regular_sector)
        throw Error("workbook too large for a compound file");
    return static_cast<std::uint32_t>(count);
}

void put_directory_entry(std::string& out, std::u16string_view name, std::uint8_t type, std::uint32_t child,
                         std::uint32_t start, std::uint32_t size)
{
    const std::size_t begin = out.size();
    out.append(128, '\0');
    encode_chars(&out[begin], name, true); // at most 31 characters and the terminating zero
    patch16(out, begin + 64, name.empty() ? 0 : static_cast<std::uint32_t>((name.size() + 1) * 2));
    out[begin + 66] = static_cast<char>(type);
    out[begin + 67] = static_cast<char>(name.empty() ? 0 : 1); // black
    patch32(out, begin + 68, no_stream);                       // left sibling
    patch32(out, begin + 72, no_stream);                       // right sibling
    patch32(out, begin + 76, child);
    patch32(out, begin + 116, start);
    patch32(out, begin + 120, size);
}

// Everything of the compound file except the stream's own bytes: the 512-byte header that goes
// before the stream, and the padding and the bookkeeping sectors that go after it.
struct Container
{
    std::string head;
    std::string tail;
};

// Sector map: the stream (or, when it is below the cutoff, the mini stream that holds it) in
// sectors 0 to data-1, then the mini FAT (small streams only), one directory sector, the FAT
// sectors and the DIFAT sectors that list the FAT sectors beyond the 109 in the header.
Container make_container(std::size_t stream_size)
{
    const bool small = stream_size < mini_stream_cutoff;
    const std::uint32_t mini_sectors = small ? sectors_for(stream_size, mini_sector_size) : 0;
    const std::uint32_t data_sectors = small ? sectors_for(std::uint64_t(mini_sectors) * mini_sector_size, sector_size)
                                             : sectors_for(stream_size, sector_size);
    const std::uint32_t minifat_sectors = sectors_for(mini_sectors, ids_per_sector);
    const std::uint32_t directory = data_sectors + minifat_sectors;
    const std::uint64_t fixed = std::uint64_t(directory) + 1;

    // The FAT must map its own sectors and those of the DIFAT too.
    std::uint32_t fats = 0;
    std::uint32_t difats = 0;
    for (;;) {
        const std::uint32_t need_fats = sectors_for(fixed + fats + difats, ids_per_sector);
        const std::uint32_t need_difats =
            need_fats > header_difat_entries ? sectors_for(need_fats - header_difat_entries, ids_per_sector - 1) : 0;
        if (need_fats == fats && need_difats == difats)
            break;
        fats = need_fats;
        difats = need_difats;
    }
    const std::uint32_t first_fat = static_cast<std::uint32_t>(fixed);
    const std::uint32_t first_difat = first_fat + fats;
    sectors_for(std::uint64_t(first_difat) + difats, 1); // all sector numbers stay regular

    Container c;
    std::string& head = c.head;
    head.reserve(sector_size);
    static const unsigned char signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    head.append(reinterpret_cast<const char*>(signature), sizeof signature);
    head.append(16, '\0');                                       // class id
    put16(head, 0x003E);                                         // minor version
    put16(head, 0x0003);                                         // major version 3
    put16(head, 0xFFFE);                                         // little-endian
    put16(head, 9);                                              // 512-byte sectors
    put16(head, 6);                                              // 64-byte mini sectors
    head.append(6, '\0');                                        // reserved
    put32(head, 0);                                              // directory sectors (0 in v3)
    put32(head, fats);                                           // FAT sectors
    put32(head, directory);                                      // first directory sector
    put32(head, 0);                                              // transactions
    put32(head, static_cast<std::uint32_t>(mini_stream_cutoff)); // mini stream cutoff
    put32(head, minifat_sectors ? data_sectors : end_of_chain);  // first mini FAT sector
    put32(head, minifat_sectors);                                // mini FAT sectors
    put32(head, difats ? first_difat : end_of_chain);            // first DIFAT sector
    put32(head, difats);                                         // DIFAT sectors
    for (std::uint32_t i = 0; i < header_difat_entries; ++i)
        put32(head, i < fats ? first_fat + i : free_sector);

    std::string& tail = c.tail;
    const std::size_t padding = std::size_t(data_sectors) * sector_size - stream_size;
    tail.reserve(padding + (std::size_t(minifat_sectors) + 1 + fats + difats) * sector_size);
    tail.append(padding, '\0');

    for (std::uint32_t i = 0; i < minifat_sectors * ids_per_sector; ++i)
        put32(tail, i + 1 < mini_sectors ? i + 1 : i + 1 == mini_sectors ? end_of_chain : free_sector);

    put_directory_entry(tail, u"Root Entry", 5, 1, small ? 0 : end_of_chain,
                        small ? mini_sectors * static_cast<std::uint32_t>(mini_sector_size) : 0);
    put_directory_entry(tail, u"Workbook", 2, no_stream, 0, static_cast<std::uint32_t>(stream_size));
    put_directory_entry(tail, u"", 0, no_stream, 0, 0);
    put_directory_entry(tail, u"", 0, no_stream, 0, 0);

    const std::uint32_t total = first_difat + difats;
    for (std::uint32_t s = 0; s < fats * ids_per_sector; ++s) {
        std::uint32_t next = free_sector;
        if (s < data_sectors)
            next = s + 1 < data_sectors ? s + 1 : end_of_chain;
        else if (s < directory)
            next = s + 1 < directory ? s + 1 : end_of_chain; // the mini FAT's chain
        else if (s == directory)
            next = end_of_chain;
        else if (s < first_difat)
            next = fat_sector;
        else if (s < total)
            next = difat_sector;
        put32(tail, next);
    }

    for (std::uint32_t d = 0; d < difats; ++d) {
        for (std::uint32_t i = 0; i < ids_per_sector - 1; ++i) {
            const std::uint32_t listed = header_difat_entries + d * (ids_per_sector - 1) + i;
            put32(tail, listed < fats ? first_fat + listed : free_sector);
        }
        put32(tail, d + 1 < difats ? first_difat + d + 1 : end_of_chain);
    }
    return c;
}

// ---------------------------------------------------------------------------------------------
// Cell texts, already encoded for the string table, live in large blocks that never move, so a
// cell can point at its text directly.
class TextStore
{
public:
    EncodedText keep(std::u16string_view text)
    {
        const bool wide = !fits_one_byte(text);
        const std::size_t bytes = text.size() * (wide ? 2 : 1);
        if (bytes == 0)
            return {"", 0, false};
        if (m_blocks.empty() || bytes > block_bytes - m_used) {
            m_blocks.emplace_back(new char[block_bytes]);
            m_used = 0;
        }
        char* at = m_blocks.back().get() + m_used;
        encode_chars(at, text, wide);
        m_used += bytes;
        return {at, static_cast<std::uint32_t>(text.size()), wide};
    }

private:
    static constexpr std::size_t block_bytes = std::size_t(1) << 19;
    static_assert(block_bytes >= 2 * XlsWorkbook::max_text_length, "a text must fit in one block");
    std::vector<std::unique_ptr<char[]>> m_blocks;
    std::size_t m_used = 0;
};

// The distinct texts of the workbook in order of first use, found again through an
// open-addressing hash table kept at most half full.
class StringTable
{
public:
    std::uint32_t add(const EncodedText& text)
    {
        if (2 * (m_texts.size() + 1) > m_slots.size())
            grow();
        const std::uint32_t hash =
            static_cast<std::uint32_t>(std::hash<std::string_view>()(std::string_view(text.data, text.bytes()))) ^
            (text.wide ? 0x9E3779B9u : 0u);
        for (std::size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
            Slot& slot = m_slots[i];
            if (slot.index == 0) {
                m_texts.push_back(text);
                m_bytes += 3 + text.bytes();
                slot = Slot{static_cast<std::uint32_t>(m_texts.size()), hash};
                return slot.index - 1;
            }
            if (slot.hash == hash && m_texts[slot.index - 1] == text)
                return slot.index - 1;
        }
    }

    const std::vector<EncodedText>& texts() const { return m_texts; }
    std::size_t bytes() const { return m_bytes; } // headers and characters, without record breaks

private:
    struct Slot
    {
        std::uint32_t index; // one more than the text's index; 0 for an empty slot
        std::uint32_t hash;
    };

    void grow()
    {
        std::vector<Slot> old(std::max<std::size_t>(1024, 2 * m_slots.size()), Slot{0, 0});
        old.swap(m_slots);
        m_mask = m_slots.size() - 1;
        for (const Slot& slot : old) {
            if (slot.index == 0)
                continue;
            std::size_t i = slot.hash & m_mask;
            while (m_slots[i].index != 0)
                i = (i + 1) & m_mask;
            m_slots[i] = slot;
        }
    }

    std::vector<Slot> m_slots;
    std::size_t m_mask = 0;
    std::vector<EncodedText> m_texts;
    std::size_t m_bytes = 0;
};

std::string describe_cell(std::uint32_t row, std::uint32_t column)
{
    return format("row {}, column {}", std::to_string(row), std::to_string(column));
}

} // namespace

// ---------------------------------------------------------------------------------------------

struct XlsWorkbook::Impl
{
    struct Cell
    {
        const char* data; // the encoded text
        std::uint32_t units : 31;
        std::uint32_t wide : 1;
        std::uint32_t key; // row * 256 + column

        EncodedText text() const { return {data, units, wide != 0}; }
    };
    struct Sheet
    {
        std::u16string name;
        std::vector<Cell> cells; // in the order written
    };

    std::vector<Sheet> sheets;
    TextStore texts;

    std::string build_stream() const;
};

XlsWorkbook::XlsWorkbook() : d(std::make_unique<Impl>()) {}

XlsWorkbook::~XlsWorkbook() = default;

std::size_t XlsWorkbook::add_sheet(std::string_view name)
{
    if (d->sheets.size() >= max_sheets)
        throw Error(format("a workbook holds at most {} sheets", std::to_string(max_sheets)));
    const QString qname = QString::fromUtf8(name.data(), static_cast<int>(std::min<std::size_t>(name.size(), 4096)));
    const std::string shown(name);
    if (qname.isEmpty())
        throw Error("a sheet name must not be empty");
    if (name.size() > 4096 || static_cast<std::size_t>(qname.size()) > max_sheet_name_length)
        throw Error(format("sheet name '{}' is longer than 31 characters", shown));
    for (const QChar c : qname) {
        if (c == QLatin1Char(':') || c == QLatin1Char('\\') || c == QLatin1Char('/') || c == QLatin1Char('?') ||
            c == QLatin1Char('*') || c == QLatin1Char('[') || c == QLatin1Char(']') || c.unicode() == 0 ||
            c.unicode() == 3)
            throw Error(format("sheet name '{}' contains a character that sheet names cannot hold", shown));
    }
    if (qname.startsWith(QLatin1Char('\'')) || qname.endsWith(QLatin1Char('\'')))
        throw Error(format("sheet name '{}' begins or ends with an apostrophe", shown));
    for (const Impl::Sheet& sheet : d->sheets) {
        const QString other = QString::fromUtf16(sheet.name.data(), static_cast<int>(sheet.name.size()));
        if (other.compare(qname, Qt::CaseInsensitive) == 0)
            throw Error(format("the workbook already has a sheet named '{}'", shown));
    }
    Impl::Sheet sheet;
    sheet.name.assign(reinterpret_cast<const char16_t*>(qname.utf16()), static_cast<std::size_t>(qname.size()));
    d->sheets.push_back(std::move(sheet));
    return d->sheets.size() - 1;
}

std::size_t XlsWorkbook::sheet_count() const
{
    return d->sheets.size();
}

void XlsWorkbook::write_text(std::size_t sheet, std::uint32_t row, std::uint32_t column, std::string_view text)
{
    // A UTF-8 sequence yields at most one UTF-16 code unit per byte and at least one per three
    // bytes, which bounds the check before any conversion.
    if (text.size() > 3 * max_text_length)
        throw Error(format("the text for {} is longer than 32767 characters", describe_cell(row, column)));
    const QString converted = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
    write_text(sheet, row, column,
               std::u16string_view(reinterpret_cast<const char16_t*>(converted.utf16()),
                                   static_cast<std::size_t>(converted.size())));
}

void XlsWorkbook::write_text(std::size_t sheet, std::uint32_t row, std::uint32_t column, std::u16string_view text)
{
    if (sheet >= d->sheets.size())
        throw Error(format("the workbook has no sheet {}", std::to_string(sheet)));
    if (row >= max_rows)
        throw Error(format("row {} is beyond the last row of a sheet (65535)", std::to_string(row)));
    if (column >= max_columns)
        throw Error(format("column {} is beyond the last column of a sheet (255)", std::to_string(column)));
    if (text.size() > max_text_length)
        throw Error(format("the text for {} is {} characters long; a cell holds at most 32767",
                           describe_cell(row, column), std::to_string(text.size())));
    const EncodedText kept = d->texts.keep(text);
    d->sheets[sheet].cells.push_back({kept.data, kept.units, kept.wide ? 1u : 0u, row * max_columns + column});
}

std::string XlsWorkbook::Impl::build_stream() const
{
    // Each sheet's cells in row and column order, the last write to a cell winning; every
    // distinct text once in the string table, in order of first use.
    StringTable strings;
    std::vector<std::vector<SheetCell>> resolved(sheets.size());
    std::uint32_t references = 0;
    for (std::size_t s = 0; s < sheets.size(); ++s) {
        const std::vector<Cell>& cells = sheets[s].cells;
        // Counting sort by row keeps the order of writing within a row.
        std::vector<std::uint32_t> row_start(max_rows + 1, 0);
        for (const Cell& cell : cells)
            ++row_start[cell.key / max_columns + 1];
        for (std::uint32_t r = 0; r < max_rows; ++r)
            row_start[r + 1] += row_start[r];
        std::vector<std::uint32_t> order(cells.size());
        {
            std::vector<std::uint32_t> next(row_start.begin(), row_start.end() - 1);
            for (std::uint32_t i = 0; i < cells.size(); ++i)
                order[next[cells[i].key / max_columns]++] = i;
        }
        const auto by_key = [&cells](std::uint32_t a, std::uint32_t b) { return cells[a].key < cells[b].key; };
        std::vector<SheetCell>& out = resolved[s];
        out.reserve(cells.size());
        for (std::uint32_t r = 0; r < max_rows; ++r) {
            const auto begin = order.begin() + row_start[r];
            const auto end = order.begin() + row_start[r + 1];
            if (!std::is_sorted(begin, end, by_key))
                std::stable_sort(begin, end, by_key);
            for (auto it = begin; it != end; ++it) {
                if (it + 1 != end && cells[*(it + 1)].key == cells[*it].key)
                    continue; // replaced by a later write
                const Cell& cell = cells[*it];
                out.push_back({r, cell.key % max_columns, strings.add(cell.text())});
                ++references;
            }
        }
    }

    std::string out;
    const std::size_t text_bytes = strings.bytes();
    // At most: the texts with a CONTINUE header and width byte per record; per cell its LABELSST,
    // a ROW record of its own, and its share of a DBCELL and of an INDEX entry.
    out.reserve(8192 + 256 * sheets.size() + text_bytes + 5 * (text_bytes / (max_record_data - 8) + 1) +
                std::size_t(references) * (labelsst_record_size + row_record_size + 2 + 1));

    write_bof(out, bof_globals);
    write_globals_head(out, sheets.size());
    write_globals_formatting(out);
    write_small_record(out, rec_useselfs, {0});
    std::vector<std::size_t> sheet_slots;
    for (const Sheet& sheet : sheets) {
        sheet_slots.push_back(out.size() + 4);
        write_boundsheet(out, sheet.name);
    }
    write_small_record(out, rec_country, {1, 1}); // United States
    const std::uint32_t unique = static_cast<std::uint32_t>(strings.texts().size());
    const std::uint32_t bucket_size = std::max<std::uint32_t>(unique / 128 + 1, 8);
    if (bucket_size > 0xFFFF)
        throw Error("workbook too large: too many distinct texts for the string table");
    std::vector<SstPlacement> buckets;
    write_sst(out, strings.texts(), references, bucket_size, buckets);
    write_extsst(out, bucket_size, buckets);
    write_eof(out);

    for (std::size_t s = 0; s < sheets.size(); ++s) {
        patch32(out, sheet_slots[s], position(out));
        write_sheet(out, resolved[s], s == 0);
    }
    position(out);
    return out;
}

void XlsWorkbook::save(const std::string& path) const
{
    const std::string stream = d->build_stream();
    const Container container = make_container(stream.size());

    if (path.empty())
        throw Error("cannot write the workbook: no file name");
    QSaveFile file(QString::fromStdString(path));
    file.setDirectWriteFallback(true);
    auto failed = [&]() {
        return Error(format("cannot write the workbook {}: {}", path, file.errorString().toStdString()));
    };
    if (!file.open(QIODevice::WriteOnly))
        throw failed();
    for (const std::string* part : {&container.head, &stream, &container.tail}) {
        if (file.write(part->data(), static_cast<qint64>(part->size())) != static_cast<qint64>(part->size()))
            throw failed(); // the unfinished file is discarded
    }
    if (!file.commit())
        throw failed();
}

} // namespace sornex::exports
