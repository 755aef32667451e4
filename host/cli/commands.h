// The octobass subcommands; each takes the arguments after its name and
// returns the exit code.
#pragma once

#include <string>
#include <vector>

int RunRender(const std::vector<std::string>& argList);
int RunInfo(const std::vector<std::string>& argList);
int RunCheck(const std::vector<std::string>& argList);
int RunPlot(const std::vector<std::string>& argList);
int RunImport(const std::vector<std::string>& argList);
int RunExport(const std::vector<std::string>& argList);
int RunGenerate(const std::vector<std::string>& argList);
int RunPlay(const std::vector<std::string>& argList);
