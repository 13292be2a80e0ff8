// bueng-dump blocks: prints a run of archive blocks.
#pragma once

namespace bueng::dump {

// bueng-dump blocks FILE [--legacy] [--offset N] [--key HEX16]...: the blocks from the offset on,
// one line per block (offset, header fields, which key opened it), then where the run stops and
// the first damaged byte. Exit 0 when every block opened, 2 when one did not or a header is
// damaged, 1 for a usage error.
int DumpBlocks(int argc, char** argv);

}  // namespace bueng::dump
