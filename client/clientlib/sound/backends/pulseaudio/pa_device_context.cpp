// pa_device_context: to be written
