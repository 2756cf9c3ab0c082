// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

// The check service's URL as the settings file keeps it: the entry CheckService
// of the group Settings in the maker's settings file of this program
// (~/.config/Quintaro/velmora.conf), where the application writes its version.

// The maker's name, the settings file's organisation.
inline constexpr const char* kSettingsOrganization = "Quintaro";

// An http or https URL that names a host, as the HTTP client splits URLs.
bool IsCheckServiceURL(const QString& url);
// The stored URL, trimmed; empty when none is stored or the stored text is not
// such an URL.
QString ReadCheckServiceSetting();
// Stores the URL (an empty text removes the entry); false when the settings
// file could not be written.
bool WriteCheckServiceSetting(const QString& url);
