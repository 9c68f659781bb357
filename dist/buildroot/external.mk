# SPDX-License-Identifier: ISC
include $(sort $(wildcard $(BR2_EXTERNAL_PHYRELAYD_PATH)/package/*/*.mk))
