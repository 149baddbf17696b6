// pa_device_list: to be written
