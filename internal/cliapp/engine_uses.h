// What the command layer uses of the reports' engine: the probes, checks
// and readers that also decide whether a command's result reaches clients.
#pragma once

#include "diagnosis/engine.h"


namespace zun::cliapp {

using diagnosis::accountLabel;
using diagnosis::certificateFix;
using diagnosis::collectResources;
using diagnosis::connErrShort;
using diagnosis::describeAnswer;
using diagnosis::diagProcessType;
using diagnosis::diagSafe;
using diagnosis::dialTCP;
using diagnosis::dirExists;
using diagnosis::diskFailPercent;
using diagnosis::diskFillText;
using diagnosis::diskWarnPercent;
using diagnosis::formatDateUTC;
using diagnosis::fullestDisk;
using diagnosis::hostRewriteFix;
using diagnosis::httpProbe;
using diagnosis::isLoopback;
using diagnosis::isTimeout;
using diagnosis::judgeValidity;
using diagnosis::kUnservedName;
using diagnosis::phpSettingsFile;
using diagnosis::phpSettingsState;
using diagnosis::ProbeAnswer;
using diagnosis::ProcessRule;
using diagnosis::ReachRefusal;
using diagnosis::readHostCPU;
using diagnosis::renderResourcesSection;
using diagnosis::resolveDocroot;
using diagnosis::runConfigTest;
using diagnosis::tailFileLines;
using diagnosis::ValidityState;
using diagnosis::workersCannotReach;

}  // namespace zun::cliapp
