// Static content from the document root.
#pragma once

#include "http/connection.h"

// Answers the request from the document root with exactly one response and
// its access-log line.
void serveStaticFile(Connection* connection, const char* path, const char* headers, int budget);

// The text after the last dot of the last name component, or "".
const char* fileExtension(const char* fileName);
