// pa_impl: to be written
