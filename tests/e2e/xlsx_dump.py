#!/usr/bin/env python3
"""Reads an .xlsx file with nothing but zipfile and an XML parser and prints
its first sheet as JSON: sheet names, merged ranges, column widths, row
heights, the frozen pane, the auto-filter, and every cell with its type,
value, formula and resolved style. A second argument "1,2,60004" keeps only
the cells of those rows (the sheet is read as a stream)."""
import json
import re
import sys
import zipfile
import xml.etree.ElementTree as ET

NS = {
    "m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
    "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "pr": "http://schemas.openxmlformats.org/package/2006/relationships",
}
R_ID = "{%s}id" % NS["r"]


def color(el):
    if el is None or el.get("rgb") is None:
        return None
    return el.get("rgb")[-6:].upper()


def text_of(si):
    return "".join(t.text or "" for t in si.iter("{%s}t" % NS["m"]))


def main(path, keep):
    z = zipfile.ZipFile(path)
    wb = ET.fromstring(z.read("xl/workbook.xml"))
    sheets = wb.findall("m:sheets/m:sheet", NS)
    rels = ET.fromstring(z.read("xl/_rels/workbook.xml.rels"))
    targets = {r.get("Id"): r.get("Target") for r in rels.findall("pr:Relationship", NS)}
    sheet_path = "xl/" + targets[sheets[0].get(R_ID)].lstrip("/").removeprefix("xl/")

    shared = []
    if "xl/sharedStrings.xml" in z.namelist():
        sst = ET.fromstring(z.read("xl/sharedStrings.xml"))
        shared = [text_of(si) for si in sst.findall("m:si", NS)]

    st = ET.fromstring(z.read("xl/styles.xml"))
    fmts = {int(n.get("numFmtId")): n.get("formatCode") for n in st.findall("m:numFmts/m:numFmt", NS)}
    fonts = []
    for f in st.findall("m:fonts/m:font", NS):
        b = f.find("m:b", NS)
        sz = f.find("m:sz", NS)
        fonts.append({
            "bold": b is not None and b.get("val", "1") not in ("0", "false"),
            "size": float(sz.get("val")) if sz is not None else None,
            "color": color(f.find("m:color", NS)),
        })
    fills = []
    for f in st.findall("m:fills/m:fill", NS):
        p = f.find("m:patternFill", NS)
        fills.append({
            "pattern": p.get("patternType") if p is not None else None,
            "color": color(p.find("m:fgColor", NS)) if p is not None else None,
        })
    xfs = []
    for x in st.findall("m:cellXfs/m:xf", NS):
        fid = int(x.get("numFmtId", "0"))
        a = x.find("m:alignment", NS)
        fill = fills[int(x.get("fillId", "0"))]
        xfs.append({
            "numFmt": fmts.get(fid, "builtin:%d" % fid),
            "font": fonts[int(x.get("fontId", "0"))],
            "fill": fill["color"] if fill["pattern"] == "solid" else None,
            "wrap": a is not None and a.get("wrapText") in ("1", "true"),
            "h": a.get("horizontal") if a is not None else None,
            "v": a.get("vertical") if a is not None else None,
        })

    out = {
        "sheets": [s.get("name") for s in sheets],
        "merges": [],
        "cols": {},
        "rows": {},
        "pane": None,
        "autofilter": None,
        "cells": {},
    }
    rows = ET.iterparse(z.open(sheet_path), events=("end",))
    ws = None
    for _, el in rows:
        tag = el.tag.split("}")[1]
        if tag == "row":
            if keep is None or el.get("r") in keep:
                read_row(el, xfs, shared, out)
            el.clear()
        elif tag == "worksheet":
            ws = el
    out["merges"] = [m.get("ref") for m in ws.findall("m:mergeCells/m:mergeCell", NS)]
    for c in ws.findall("m:cols/m:col", NS):
        for i in range(int(c.get("min")), int(c.get("max")) + 1):
            out["cols"][str(i)] = float(c.get("width"))
    pane = ws.find("m:sheetViews/m:sheetView/m:pane", NS)
    if pane is not None:
        out["pane"] = {k: pane.get(k) for k in ("xSplit", "ySplit", "topLeftCell", "state")}
    af = ws.find("m:autoFilter", NS)
    if af is not None:
        out["autofilter"] = af.get("ref")
    json.dump(out, sys.stdout, ensure_ascii=False)


def read_row(row, xfs, shared, out):
    if row.get("ht") is not None:
        out["rows"][row.get("r")] = float(row.get("ht"))
    for c in row.findall("m:c", NS):
        t = c.get("t", "n")
        v = c.find("m:v", NS)
        f = c.find("m:f", NS)
        cell = {"style": xfs[int(c.get("s", "0"))]}
        if f is not None:
            cell.update(type="formula", formula=f.text, value=float(v.text) if v is not None else None)
        elif t == "s":
            cell.update(type="text", value=shared[int(v.text)])
        elif t == "inlineStr":
            cell.update(type="text", value=text_of(c.find("m:is", NS)))
        elif t == "str":
            cell.update(type="text", value=v.text or "")
        elif v is None:
            cell.update(type="blank", value=None)
        else:
            cell.update(type="number", value=float(v.text))
        out["cells"][c.get("r")] = cell


if __name__ == "__main__":
    main(sys.argv[1], set(sys.argv[2].split(",")) if len(sys.argv) > 2 else None)
