// A workbook's tables that its sheets point into by index, made one for
// the versions a merge compares, so that cells merge as what they hold.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace opcdir {

// Parts of one version, by name less the "/".
using Parts = std::map<std::string, std::string>;

// "A" for column 1, "AA" for 27.
std::string columnName(unsigned long column);
// The column of a cell reference such as "AB12", 0 when it has none; with
// letters, how many letters it has.
unsigned long columnOf(const std::string& ref, std::size_t* letters = nullptr);

// Where both sides' shared strings differ (a program that writes them in
// cell order moves every later index when it adds one), one table by value
// for all three versions: ours' strings at ours' indices, then the others'
// that ours lacks; every string cell of theirs' and base's sheets pointed
// at its string in that table. Ours' sheets keep their bytes. Returns
// whether anything was made one; nothing is done where any version is not a
// workbook, its shared strings or sheets cannot be read, or the versions
// keep them in parts of different names.
bool shareStrings(Parts& base, Parts& ours, Parts& theirs);

// The same for the cell formats where both sides' styles differ: fonts,
// fills, borders and differential formats by their bytes, number formats by
// their code, named styles' formats and then cell formats by what they then
// hold, ours' at ours' indices, named styles by name (three ways); every
// style index of theirs' and base's cells, rows and columns, and every
// differential format index of their conditional formats, tables and pivot
// tables, pointed into the merged table. Nothing is done where the styles
// differ in anything else (table styles, colours), a list cannot be read or
// both sides changed one named style differently.
bool shareStyles(Parts& base, Parts& ours, Parts& theirs);

// The merged workbook's shared strings counted again: uniqueCount the
// table's strings, count the cells of every sheet that point into it.
void recountStrings(Parts& merged);

// The workbook's calculation chain left out, with its relationship and its
// content type: the order cells were last computed in, which a merge of
// both sides' cells makes wrong and which Excel and LibreOffice rebuild.
// Returns whether there was one.
bool dropCalcChain(Parts& merged);

// Each sheet's dimension (the range its cells span, which adding a cell
// anywhere changes) set in theirs and base to ours', so that cells added on
// both sides do not clash there; fitDimensions then sets it from the merged
// cells of each sheet that is not ours' as it is. Returns whether any sheet
// had one.
bool alignDimensions(Parts& base, Parts& ours, Parts& theirs);
void fitDimensions(Parts& merged, const Parts& ours);

// The three-way merge of a sheet changed on both sides, cell by cell: each
// row's tag and each cell (by its reference) taken from the side that
// changed it, the rows and cells then written in order. False where both
// sides changed one cell or row differently, a cell has no reference, or
// both changed what is around the cells (conditional formats aside, which
// merge by the range they format); the parts' string indices must be one
// table already (shareStrings).
bool mergeSheetCells(const std::string& base, const std::string& ours, const std::string& theirs, std::string& out);

// The format each cell of a workbook is shown in, by "SHEET!REF" as the view
// names cells: its style's number format, font, fill, border and alignment
// as written and its named style, whatever index the style has; cells of the
// default style are left out. And each range's conditional formats, by
// "SHEET!RANGE conditional": their rules with their differential formats.
// Empty for what is no workbook or has no styles.
std::map<std::string, std::string> cellFormats(const Parts& parts);

}  // namespace opcdir
