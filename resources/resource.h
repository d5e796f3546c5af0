// Identifiers of the plug-in's resources, shared by the .rc file and the code.
#pragma once

#define IDD_CONFIG 102           // the configuration page the host embeds

#define IDC_BITRATE 1000         // drop-down list of bitrates, kbit/s
#define IDC_BITRATE_LABEL 1004   // "Bitrate:"
#define IDC_BITRATE_UNIT 1006    // "kbps"
#define IDC_PROFILE_LABEL 1007   // "Profile:"
#define IDC_PROFILE 1008         // drop-down list of AAC profiles
#define IDC_MODE_LABEL 1009      // "Mode:"
#define IDC_MODE 1010            // drop-down list of bitrate modes
#define IDC_STATIC (-1)          // controls the code never addresses (0xFFFF in the template)
