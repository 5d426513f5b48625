// The containment test of the Windows file layer on final paths (as
// GetFinalPathNameByHandleW gives them), apart so that it can be tested on
// its own. Built for Windows only (fs_win32.cpp).
#pragma once

// True when `file` lies strictly inside the folder `root`: `root` is a
// prefix of it, compared without regard to case the way the file system
// compares names, ending at a separator (or `root` ends with one). A
// leading "\\?\" is ignored on either, and "\\?\UNC\" reads as "\\", so a
// path given with or without the prefix compares alike. A path is never
// inside itself.
bool fsFinalPathInside(const wchar_t* file, const wchar_t* root);
