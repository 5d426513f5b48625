// Static content from the document root.
#pragma once

#include "http/connection.h"
#include "http/request_headers.h"

// Answers the request from the document root with exactly one response and
// its access-log line. Returns false when a file could not be sent whole (a
// send failed or the file shrank): the connection must then end.
bool serveStaticFile(Connection* connection, const char* path, const RequestHeaders* headers, int budget);

// The text after the last dot of the last name component, or "".
const char* fileExtension(const char* fileName);

// The content type for a file name, by its extension without regard to
// case; "text/html; charset=utf-8" for any other or none.
const char* contentTypeOf(const char* fileName);

// Appends the file name for a request path: `documentRoot`, then the path
// with each '/' as the system's separator, then "index.html" when the path
// ends with a slash. The path is not percent-decoded.
void staticFileName(const char* documentRoot, const char* path, TextBuffer* out);

// True when `fullPath` is `root` itself or lies under it: a sibling whose
// name merely begins with the root's name is outside.
bool insideRoot(const char* fullPath, const char* root);

// True when the request's If-Modified-Since is the file's date exactly as
// Last-Modified writes it, with or without "; length=" and the file's size
// after it.
bool notModified(const RequestHeaders* headers, int64_t lastWrite, uint32_t size);
