// Copyright Vimo. The installer's entry: start-up, option parsing, dispatch
// of the run mode and the exit code.
#pragma once

// Runs the whole program; returns the process exit code.
int setup_main(void);
