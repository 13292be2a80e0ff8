// bueng-dump --verify: reassembles every file of a data folder's newest catalog (or a given one)
// from its archives and checks it against its digest.
#pragma once

namespace bueng::dump {

// argv[0] is "--verify", then DATAFOLDER and optionally CATALOG. Prints one line per problem and
// a summary; 0 when every file verified, 2 when something did not, 1 for a usage error.
int VerifyCommand(int argc, char** argv);

}  // namespace bueng::dump
