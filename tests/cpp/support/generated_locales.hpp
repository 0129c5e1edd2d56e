#pragma once

#include <string>
#include <utility>
#include <vector>

// A folder for LOCPATH holding the locales, each a source of the system's
// (de_DE) and an encoding (UTF-8), named "de_DE.UTF-8"; empty when localedef
// could not make them. Made once for all test processes of this user under
// the name given: into a fresh folder that is then renamed into place, so that
// concurrent tests never see half a locale and the work is not repeated for
// every test process.
std::string generatedLocales(const std::string& name, const std::vector<std::pair<std::string, std::string>>& locales);
