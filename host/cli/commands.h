// The octobass subcommands; each takes the arguments after its name and
// returns the exit code.
#pragma once

#include <string>
#include <vector>

int RunRender(const std::vector<std::string>& args);
int RunInfo(const std::vector<std::string>& args);
int RunCheck(const std::vector<std::string>& args);
int RunPlot(const std::vector<std::string>& args);
