// Which output paths a tool may replace: a new name, or an existing regular file that is none of
// the files the tool reads. Anything else would be destroyed by the rename that installs the
// output: a device or FIFO node, a directory, a symbolic link (and what it points to), or an
// input that is still being read.
#pragma once

#include <string>
#include <vector>

namespace torv_tools {

// True when path may be written through an AtomicFile; false with *error naming what the path
// (or its temporary PATH.tmp) is. Inputs are compared by device and inode, so another name of an
// input is caught too; inputs that do not exist are skipped.
bool CheckOutputPath(const std::string& path, const std::vector<std::string>& inputs,
                     std::string* error);

// True when path may be written through an AtomicDirectory: a new name, an empty directory, or,
// with replace_contents, a directory whose entries all bear names in own_names (an earlier output
// of the same tool, replaced whole). False with *error naming what the path is or holds: a file,
// a link, a device, or a directory with other contents.
bool CheckOutputDirectory(const std::string& path, const std::vector<std::string>& own_names,
                          bool replace_contents, std::string* error);

}  // namespace torv_tools
