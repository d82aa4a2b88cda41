"""Reads an .xls workbook back for the tests and prints one JSON object.

The content comes from xlrd, a reader written independently of Sornex. On top of that the
script checks what xlrd does not look at but other readers rely on: the compound file's sector
maps (FAT, DIFAT, mini FAT, every sector used once) and the BIFF8 bookkeeping records (record
lengths, BOUNDSHEET positions, SST/CONTINUE splitting, EXTSST buckets, INDEX, DBCELL, ROW and
DIMENSIONS). Every inconsistency found is listed under "problems".

Usage: python3 xlsreadback.py [--container] WORKBOOK
(--container: only the compound-file checks, without reading the workbook's content)
"""

import io
import json
import struct
import sys

import xlrd
from xlrd import compdoc

FREESECT = 0xFFFFFFFF
ENDOFCHAIN = 0xFFFFFFFE
FATSECT = 0xFFFFFFFD
DIFSECT = 0xFFFFFFFC
MAX_RECORD_DATA = 8224


class Container:
    def __init__(self, data, problems):
        self.data = data
        self.problems = problems
        self.info = {}
        self.stream = None

    def problem(self, text):
        self.problems.append("container: " + text)

    def sector(self, index):
        start = 512 + index * 512
        return self.data[start:start + 512]

    def check(self):
        data = self.data
        if len(data) < 512 or data[:8] != b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1":
            self.problem("no compound-file signature")
            return
        minor, major, order, sector_shift, mini_shift = struct.unpack_from("<5H", data, 0x18)
        (dir_sectors, fat_count, first_dir, _, cutoff, first_minifat, minifat_count, first_difat,
         difat_count) = struct.unpack_from("<9I", data, 0x28)
        if (major, order, sector_shift, mini_shift, dir_sectors, cutoff) != (3, 0xFFFE, 9, 6, 0, 4096):
            self.problem("unexpected header fields %r" % ((major, order, sector_shift, mini_shift, dir_sectors,
                                                           cutoff),))
        if (len(data) - 512) % 512:
            self.problem("file size %d is not the header plus whole sectors" % len(data))
        count = (len(data) - 512) // 512
        owner = [None] * count

        def claim(index, what):
            if not 0 <= index < count:
                self.problem("%s refers to sector %d beyond the file" % (what, index))
                return False
            if owner[index] is not None:
                self.problem("sector %d used by %s and by %s" % (index, owner[index], what))
                return False
            owner[index] = what
            return True

        # DIFAT: 109 entries in the header, then a chain of DIFAT sectors of 127 entries each.
        difat = list(struct.unpack_from("<109I", data, 0x4C))
        index, seen = first_difat, 0
        while index != ENDOFCHAIN:
            if seen > count or not claim(index, "DIFAT"):
                self.problem("broken DIFAT chain")
                break
            entries = struct.unpack("<128I", self.sector(index))
            difat.extend(entries[:127])
            index = entries[127]
            seen += 1
        difat_sectors = [i for i, o in enumerate(owner) if o == "DIFAT"]
        if seen != difat_count:
            self.problem("header counts %d DIFAT sectors, chain has %d" % (difat_count, seen))
        fat_sectors = difat[:fat_count]
        if any(x == FREESECT for x in fat_sectors) or any(x != FREESECT for x in difat[fat_count:]):
            self.problem("DIFAT does not list exactly %d FAT sectors" % fat_count)
            return
        fat = []
        for x in fat_sectors:
            if claim(x, "FAT"):
                fat.extend(struct.unpack("<128I", self.sector(x)))
        if len(fat) < count:
            self.problem("FAT maps %d of %d sectors" % (len(fat), count))
            return
        for x in fat_sectors:
            if fat[x] != FATSECT:
                self.problem("FAT sector %d not marked as such" % x)
        for x in difat_sectors:
            if fat[x] != DIFSECT:
                self.problem("DIFAT sector %d not marked as such" % x)
        for x in range(count, len(fat)):
            if fat[x] != FREESECT:
                self.problem("FAT entry %d beyond the file is not free" % x)
                break

        def chain(start, what):
            out, index = [], start
            while index != ENDOFCHAIN:
                if len(out) > count or not claim(index, what):
                    self.problem("broken chain of %s" % what)
                    return out
                out.append(index)
                index = fat[index]
            return out

        directory = b"".join(self.sector(i) for i in chain(first_dir, "directory"))
        entries = {}
        for i in range(len(directory) // 128):
            raw = directory[i * 128:(i + 1) * 128]
            name_len = struct.unpack_from("<H", raw, 64)[0]
            kind = raw[66]
            if kind == 0:
                continue
            name = raw[:max(0, name_len - 2)].decode("utf-16-le")
            left, right, child = struct.unpack_from("<3I", raw, 68)
            start, size, size_high = struct.unpack_from("<3I", raw, 116)
            entries[name] = (kind, start, size, child, size_high)
        root = entries.get("Root Entry")
        book = entries.get("Workbook")
        if not root or root[0] != 5 or not book or book[0] != 2:
            self.problem("no root entry and Workbook stream: %r" % sorted(entries))
            return
        names = sorted(entries)
        if names != ["Root Entry", "Workbook"]:
            self.problem("unexpected directory entries %r" % names)

        mini = b"".join(self.sector(i) for i in chain(root[1], "mini stream")) if root[2] else b""
        minifat = []
        minifat_chain = chain(first_minifat, "mini FAT") if first_minifat != ENDOFCHAIN else []
        for x in minifat_chain:
            minifat.extend(struct.unpack("<128I", self.sector(x)))
        if len(minifat_chain) != minifat_count:
            self.problem("header counts %d mini FAT sectors, chain has %d" % (minifat_count, len(minifat_chain)))
        _, start, size, _, size_high = book
        if size_high:
            self.problem("stream size above 4 GiB")
        if size < cutoff:
            pieces, index, used = [], start, set()
            while index != ENDOFCHAIN:
                if index in used or index >= len(minifat) or (index + 1) * 64 > len(mini):
                    self.problem("broken mini stream chain")
                    break
                used.add(index)
                pieces.append(mini[index * 64:(index + 1) * 64])
                index = minifat[index]
            stream = b"".join(pieces)
            if len(pieces) != (size + 63) // 64:
                self.problem("mini chain of %d sectors for %d bytes" % (len(pieces), size))
        else:
            sectors = chain(start, "Workbook")
            stream = b"".join(self.sector(i) for i in sectors)
            if len(sectors) != (size + 511) // 512:
                self.problem("chain of %d sectors for %d bytes" % (len(sectors), size))
        self.stream = stream[:size]
        for i, o in enumerate(owner):
            if o is None and fat[i] != FREESECT:
                self.problem("sector %d belongs to nothing but is not free" % i)
                break
        self.info = {"fat_sectors": fat_count, "difat_sectors": difat_count, "sectors": count,
                     "mini_stream": size < cutoff, "stream_size": size, "file_size": len(data)}


def read_records(stream, problems):
    records, pos = [], 0
    while pos + 4 <= len(stream):
        kind, length = struct.unpack_from("<HH", stream, pos)
        if length > MAX_RECORD_DATA:
            problems.append("biff: record 0x%04x at %d has %d bytes of data" % (kind, pos, length))
        records.append((pos, kind, stream[pos + 4:pos + 4 + length]))
        pos += 4 + length
    if pos != len(stream):
        problems.append("biff: stream does not end at a record boundary")
    return records


def check_sst(records, first, problems):
    """Checks SST + CONTINUE + EXTSST from records[first] (the SST). Returns (total, unique)."""
    pos, kind, data = records[first]
    total, unique = struct.unpack_from("<II", data, 0)
    parts = [(pos, data, 8)]
    i = first + 1
    while i < len(records) and records[i][1] == 0x003C:
        parts.append((records[i][0], records[i][2], 0))
        i += 1
    starts = []
    part, offset = 0, 8
    for n in range(unique):
        rec_pos, rec, _ = parts[part]
        if offset == len(rec):
            part, offset = part + 1, 0
            if part >= len(parts):
                problems.append("biff: SST ends after %d of %d strings" % (n, unique))
                return total, unique
            rec_pos, rec, _ = parts[part]
        if offset + 3 > len(rec):
            problems.append("biff: header of string %d split across records" % n)
            return total, unique
        length, flags = struct.unpack_from("<HB", rec, offset)
        if flags & ~1:
            problems.append("biff: string %d has option flags 0x%02x" % (n, flags))
        starts.append((rec_pos + 4 + offset, offset + 4))
        offset += 3
        wide = flags & 1
        left = length
        while True:
            room = len(rec) - offset
            take = min(left, room // (2 if wide else 1))
            if wide and room % 2 and take < left:
                problems.append("biff: two-byte characters of string %d split" % n)
            offset += take * (2 if wide else 1)
            left -= take
            if not left:
                break
            if offset != len(rec):
                problems.append("biff: string %d continued before its record is full" % n)
            part, offset = part + 1, 0
            if part >= len(parts):
                problems.append("biff: SST ends inside string %d" % n)
                return total, unique
            rec_pos, rec, _ = parts[part]
            wide = rec[0] & 1
            offset = 1
    if part != len(parts) - 1 or offset != len(parts[part][1]):
        problems.append("biff: bytes left over after the last string of the SST")
    if i >= len(records) or records[i][1] != 0x00FF:
        problems.append("biff: no EXTSST after the SST")
        return total, unique
    ext = records[i][2]
    dsst = struct.unpack_from("<H", ext, 0)[0]
    if dsst != max(unique // 128 + 1, 8):
        problems.append("biff: EXTSST bucket size %d for %d strings" % (dsst, unique))
    buckets = (len(ext) - 2) // 8
    if buckets != (unique + dsst - 1) // dsst:
        problems.append("biff: EXTSST has %d buckets for %d strings" % (buckets, unique))
    for b in range(min(buckets, len(starts[::dsst]))):
        ib, cb = struct.unpack_from("<IH", ext, 2 + 8 * b)
        if (ib, cb) != starts[b * dsst]:
            problems.append("biff: EXTSST bucket %d points to %r, string is at %r" % (b, (ib, cb), starts[b * dsst]))
            break
    return total, unique


# The workbook globals, in the documented order; a starred type may repeat.
GLOBALS = [0x0809, 0x00E1, 0x00C1, 0x00E2, 0x005C, 0x0042, 0x0161, 0x013D, 0x0019, 0x0012, 0x0013, 0x01AF,
           0x01BC, "0x003D*", 0x0040, 0x008D, 0x0022, 0x000E, 0x01B7, 0x00DA, "0x0031*", "0x00E0*", "0x0293*",
           0x0160, "0x0085*", 0x008C, 0x00FC, "0x003C*", 0x00FF, 0x000A]


def check_globals(records, problems):
    kinds = []
    for _, kind, _ in records:
        kinds.append(kind)
        if kind == 0x000A:
            break
    pattern, k = [], 0
    for item in GLOBALS:
        repeat = isinstance(item, str)
        kind = int(item.rstrip("*"), 16) if repeat else item
        count = 0
        while k < len(kinds) and kinds[k] == kind:
            k += 1
            count += 1
        if count == 0 and not (repeat and kind == 0x003C) or (count > 1 and not repeat):
            problems.append("biff: globals hold %d records of type 0x%04x at record %d" % (count, kind, k))
            return
    if k != len(kinds):
        problems.append("biff: unexpected record 0x%04x in the globals" % kinds[k])
    fonts, xfs, sheets = kinds.count(0x0031), kinds.count(0x00E0), kinds.count(0x0085)
    if fonts < 1 or fonts == 5 or xfs < 16:
        problems.append("biff: %d fonts and %d cell formats" % (fonts, xfs))
    tabs = [data for _, kind, data in records if kind == 0x013D][0]
    if list(struct.unpack("<%dH" % (len(tabs) // 2), tabs)) != list(range(1, sheets + 1)):
        problems.append("biff: RRTabId does not list sheets 1 to %d" % sheets)


def check_biff(stream, problems):
    records = read_records(stream, problems)
    at = {pos: (kind, data) for pos, kind, data in records}
    order = {pos: n for n, (pos, _, _) in enumerate(records)}
    if not records or records[0][1] != 0x0809 or struct.unpack_from("<HH", records[0][2])[:2] != (0x0600, 5):
        problems.append("biff: stream does not begin with a BIFF8 globals BOF")
        return
    check_globals(records, problems)
    sheets, total, unique, n = [], 0, 0, 0
    while n < len(records) and records[n][1] != 0x000A:
        pos, kind, data = records[n]
        if kind == 0x0085:
            sheets.append(struct.unpack_from("<I", data, 0)[0])
        elif kind == 0x00FC:
            total, unique = check_sst(records, n, problems)
        n += 1
    references = 0
    for bof in sheets:
        if at.get(bof, (None,))[0] != 0x0809 or struct.unpack_from("<H", at[bof][1], 2)[0] != 0x10:
            problems.append("biff: BOUNDSHEET points at %d, which is no worksheet BOF" % bof)
            continue
        k = order[bof] + 1
        index_pos, kind, index = records[k]
        if kind != 0x020B:
            problems.append("biff: no INDEX right after the BOF at %d" % bof)
            continue
        _, rw_mic, rw_mac, defcol = struct.unpack_from("<4I", index, 0)
        dbcells = list(struct.unpack_from("<%dI" % ((len(index) - 16) // 4), index, 16))
        if at.get(defcol, (None,))[0] != 0x0055:
            problems.append("biff: INDEX does not point at DEFCOLWIDTH")
        cells, found_dbcells, rows = [], [], {}
        k += 1
        dims = None
        while k < len(records) and records[k][1] != 0x000A:
            pos, kind, data = records[k]
            if kind == 0x0200:
                dims = struct.unpack_from("<IIHH", data, 0)
            elif kind == 0x0208:
                rw, col_mic, col_mac = struct.unpack_from("<HHH", data, 0)
                rows[rw] = (col_mic, col_mac)
            elif kind == 0x00FD:
                rw, col, xf, isst = struct.unpack_from("<HHHI", data, 0)
                cells.append((pos, rw, col))
                if isst >= unique:
                    problems.append("biff: LABELSST refers to string %d of %d" % (isst, unique))
            elif kind == 0x00D7:
                found_dbcells.append(pos)
                first_row, = struct.unpack_from("<I", data, 0)
                offsets = struct.unpack_from("<%dH" % ((len(data) - 4) // 2), data, 4)
                row_pos = pos - first_row
                if at.get(row_pos, (None,))[0] != 0x0208:
                    problems.append("biff: DBCELL at %d does not point at a ROW record" % pos)
                    k += 1
                    continue
                block_rows = []
                j = order[row_pos]
                while records[j][1] == 0x0208:
                    block_rows.append(struct.unpack_from("<H", records[j][2], 0)[0])
                    j += 1
                if len(offsets) != len(block_rows):
                    problems.append("biff: DBCELL at %d lists %d rows, block has %d" % (pos, len(offsets),
                                                                                       len(block_rows)))
                cell_pos = row_pos + 20
                for r, off in zip(block_rows, offsets):
                    cell_pos += off
                    target = at.get(cell_pos)
                    if not target or target[0] != 0x00FD or struct.unpack_from("<H", target[1], 0)[0] != r:
                        problems.append("biff: DBCELL at %d misses the first cell of row %d" % (pos, r))
                        break
                    previous = records[order[cell_pos] - 1]
                    if previous[1] == 0x00FD and struct.unpack_from("<H", previous[2], 0)[0] == r:
                        problems.append("biff: DBCELL at %d points into the middle of row %d" % (pos, r))
                        break
            k += 1
        references += len(cells)
        if dbcells != found_dbcells:
            problems.append("biff: INDEX lists DBCELLs %r, sheet has %r" % (dbcells[:5], found_dbcells[:5]))
        if cells:
            want = (min(c[1] for c in cells), max(c[1] for c in cells) + 1,
                    min(c[2] for c in cells), max(c[2] for c in cells) + 1)
        else:
            want = (0, 0, 0, 0)
        if dims != want:
            problems.append("biff: DIMENSIONS %r, cells span %r" % (dims, want))
        if (rw_mic, rw_mac) != want[:2]:
            problems.append("biff: INDEX rows %r, cells span %r" % ((rw_mic, rw_mac), want[:2]))
        spans = {}
        for _, rw, col in cells:
            lo, hi = spans.get(rw, (col, col + 1))
            spans[rw] = (min(lo, col), max(hi, col + 1))
        if spans != rows:
            problems.append("biff: ROW records do not match the cells of their rows")
    if references != total:
        problems.append("biff: SST counts %d references, sheets have %d cells" % (total, references))


def main():
    container_only = sys.argv[1] == "--container"
    path = sys.argv[-1]
    result = {"problems": []}
    problems = result["problems"]
    try:
        with open(path, "rb") as f:
            data = f.read()
        container = Container(data, problems)
        container.check()
        result["container"] = container.info
        if container_only:
            json.dump(result, sys.stdout)
            return
        if container.stream is not None:
            theirs = compdoc.CompDoc(data, logfile=io.StringIO()).get_named_stream("Workbook")
            if theirs != container.stream:
                problems.append("container: xlrd reads a different Workbook stream")
            check_biff(container.stream, problems)

        log = io.StringIO()
        book = xlrd.open_workbook(path, logfile=log)
        sheets = []
        for sheet in book.sheets():
            rows = []
            for r in range(sheet.nrows):
                row = []
                for c in range(sheet.ncols):
                    cell = sheet.cell(r, c)
                    if cell.ctype == xlrd.XL_CELL_TEXT:
                        row.append(cell.value)
                    else:
                        if cell.ctype != xlrd.XL_CELL_EMPTY:
                            problems.append("sheet %s cell (%d, %d) is not text" % (sheet.name, r, c))
                        row.append(None)
                rows.append(row)
            sheets.append({"name": sheet.name, "rows": rows})
        result["sheets"] = sheets
        if log.getvalue().strip():
            problems.append("xlrd: " + log.getvalue().strip())
    except Exception as e:  # reported to the test, which fails on it
        result["error"] = "%s: %s" % (type(e).__name__, e)
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
