// Archiver definitions: compress.cfg and the compiled archiver file.
#pragma once

namespace quendal {

struct RunState;

struct ArchiverTable {};

}  // namespace quendal
