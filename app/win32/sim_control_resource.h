// The demo's steering window's resource ids. Plain #defines: read by the
// resource compiler too.
#pragma once

#define IDD_SIM_CONTROL 200
#define IDC_SIM_STATE 2001
#define IDC_SIM_PLUG 2002
#define IDC_SIM_UNPLUG 2003
#define IDC_SIM_VERSION 2004
#define IDC_SIM_SET_VERSION 2005
#define IDC_SIM_FAULT 2006
#define IDC_SIM_APPLY_FAULT 2007
