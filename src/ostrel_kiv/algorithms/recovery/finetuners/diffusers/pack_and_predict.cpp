// One calling convention for the denoisers of four pipeline families: the predictor chosen for
// a pipeline takes (pipeline, noisy latents, encoded prompt, timesteps) and returns the
// denoiser's prediction in the layout of the noisy latents, (B, C, H, W).
#include "pyclass/module.h"
#include "pyclass/pyclass.h"
#include "pyclass/unpack.h"

namespace py = pybind11;
using pyclass::Call;
using pyclass::module_global;

namespace {

bool check(py::handle name, py::handle pipeline) {
  // The predicate is read from the module globals by name at call time. Its result is tested for
  // Python truthiness, not as an exact bool.
  return pyclass::truthy(pyclass::call(module_global(name), py::make_tuple(pipeline)));
}

// The denoiser's output only has to support `[0]`, e.g. the tuple returned with return_dict=False.
py::object first(py::handle output) { return pyclass::item(output, py::int_(0)); }

// Yields the shape entry as Python returns it, which keeps later arithmetic in Python numbers.
py::object shape_entry(py::handle tensor, int i) {
  return pyclass::item(pyclass::getattr(tensor, PYC_STR("shape")), py::int_(i));
}

// Uses Python's `*`, so it works alike for ints, floats and tensors.
py::object mul(py::handle a, py::handle b) { return pyclass::steal(PyNumber_Multiply(a.ptr(), b.ptr())); }

// All four predictors share this parameter list, so the chosen one can be called positionally in
// the same way.
constexpr const char* kPredictorSignature = "(pipeline, noisy_latents, encoder_hidden_states, timesteps)";

}  // namespace

PYCLASS_MODULE(pack_and_predict, m) {
  m.doc() = "Per-family packing of denoiser inputs and prediction for diffusion training.";
  m.attr("torch") = py::module_::import("torch");
  pyclass::import_into(m, "ostrel.engine.model_checks",
                       {"is_flux_pipeline", "is_sana_pipeline", "is_sd_pipeline",
                        "is_sdxl_pipeline"});

  pyclass::def_function(
      m, "get_pack_and_predict_fn", "(pipeline)",
      [](Call& c) -> py::object {
        py::handle pipeline = c[0];
        // The predicates are tried in a fixed order and the first match wins. A pipeline that
        // satisfied several would get the Stable Diffusion predictor.
        if (check(PYC_STR("is_sd_pipeline"), pipeline)) {
          return module_global(PYC_STR("_pack_and_predict_stable_diffusion"));
        }
        if (check(PYC_STR("is_sdxl_pipeline"), pipeline)) {
          return module_global(PYC_STR("_pack_and_predict_stable_diffusion_xl"));
        }
        if (check(PYC_STR("is_sana_pipeline"), pipeline)) {
          return module_global(PYC_STR("_pack_and_predict_sana"));
        }
        if (check(PYC_STR("is_flux_pipeline"), pipeline)) {
          return module_global(PYC_STR("_pack_and_predict_flux"));
        }
        // The error names the pipeline's type, not its value.
        pyclass::value_error("Unknown pipeline: " + pyclass::type_name(pipeline));
      },
      "The predictor for the pipeline's family (Stable Diffusion, SDXL, Sana or Flux).");

  pyclass::def_function(
      m, "_pack_and_predict_stable_diffusion", kPredictorSignature,
      [](Call& c) -> py::object {
        // The encoded prompt must unpack to exactly two items, else unpacking raises. The first is
        // passed as `encoder_hidden_states`.
        auto encoded = pyclass::unpack(c[2], 2);
        py::object unet = pyclass::getattr(c[0], PYC_STR("unet"));
        py::dict kwargs;
        kwargs[PYC_STR("encoder_hidden_states")] = encoded[0];
        kwargs[PYC_STR("timestep")] = c[3];
        // The latents are the only positional argument; the timesteps go as the keyword
        // `timestep`.
        return first(pyclass::call(unet, py::make_tuple(c[1]), kwargs));
      },
      "Stable Diffusion: the UNet's prediction for the noisy latents.");

  pyclass::def_function(
      m, "_pack_and_predict_stable_diffusion_xl", kPredictorSignature,
      [](Call& c) -> py::object {
        // The SDXL encoding must hold four items: item 0 gives the prompt embeddings and item 2
        // the pooled text embeddings.
        auto encoded = pyclass::unpack(c[2], 4);
        py::handle pipeline = c[0];
        py::handle latents = c[1];
        const py::object& prompt_embeds = encoded[0];
        // Each size reads the latents' extent, then the scale factor, as the expression runs.
        auto pixels = [&](int dim) {
          // Example: latents of shape (2, 4, 128, 128) with `vae_scale_factor` 8 give a height and
          // width of 1024 each.
          py::object extent = shape_entry(latents, dim);
          return mul(extent, pyclass::getattr(pipeline, PYC_STR("vae_scale_factor")));
        };
        py::object height = pixels(2);
        py::object width = pixels(3);
        // The projection size of `text_encoder_2` is passed to `_get_add_time_ids` as
        // `text_encoder_projection_dim`.
        py::object projection_dim = pyclass::getattr(
            pyclass::getattr(pyclass::getattr(pipeline, PYC_STR("text_encoder_2")),
                             PYC_STR("config")),
            PYC_STR("projection_dim"));
        // The method is looked up before its arguments are evaluated, as a Python call does.
        py::object get_add_time_ids = pyclass::getattr(pipeline, PYC_STR("_get_add_time_ids"));
        py::dict time_kwargs;
        // The original and target sizes are both the pixel size, with the crop corner at (0, 0).
        time_kwargs[PYC_STR("original_size")] = py::make_tuple(height, width);
        time_kwargs[PYC_STR("crops_coords_top_left")] = py::make_tuple(0, 0);
        time_kwargs[PYC_STR("target_size")] = py::make_tuple(height, width);
        // The time ids take the dtype of the prompt embeddings.
        time_kwargs[PYC_STR("dtype")] = pyclass::getattr(prompt_embeds, PYC_STR("dtype"));
        time_kwargs[PYC_STR("text_encoder_projection_dim")] = projection_dim;
        py::object time_ids = pyclass::call(get_add_time_ids, py::tuple(), time_kwargs);
        // The ids are created without a device argument, so they are moved to the latents' device
        // before use.
        time_ids = pyclass::call_method_kw(time_ids, PYC_STR("to"), PYC_KWNAMES("device"),
                                           {pyclass::getattr(latents, PYC_STR("device"))});
        // `repeat(B, 1)` copies the ids B times along the first dimension and once along the
        // second, with B the latents' batch size.
        time_ids = pyclass::call_method(time_ids, PYC_STR("repeat"),
                                        {shape_entry(latents, 0), py::int_(1)});
        py::dict added;
        added[PYC_STR("text_embeds")] = encoded[2];
        added[PYC_STR("time_ids")] = time_ids;
        py::dict kwargs;
        kwargs[PYC_STR("encoder_hidden_states")] = prompt_embeds;
        kwargs[PYC_STR("added_cond_kwargs")] = added;
        // return_dict=False makes the UNet return a sequence, from which `first` takes the
        // prediction.
        kwargs[PYC_STR("return_dict")] = py::bool_(false);
        py::object unet = pyclass::getattr(pipeline, PYC_STR("unet"));
        // Here the timesteps are positional, the second argument after the latents.
        return first(pyclass::call(unet, py::make_tuple(latents, c[3]), kwargs));
      },
      "Stable Diffusion XL: the UNet's prediction with the pooled text embeddings and the time "
      "ids of an uncropped image of the latents' pixel size.");

  pyclass::def_function(
      m, "_pack_and_predict_sana", kPredictorSignature,
      [](Call& c) -> py::object {
        // The Sana encoding must hold four items: item 0 gives the embeddings and item 1 the
        // attention mask.
        auto encoded = pyclass::unpack(c[2], 4);
        py::object transformer = pyclass::getattr(c[0], PYC_STR("transformer"));
        py::dict kwargs;
        kwargs[PYC_STR("encoder_hidden_states")] = encoded[0];
        kwargs[PYC_STR("encoder_attention_mask")] = encoded[1];
        kwargs[PYC_STR("timestep")] = c[3];
        return first(pyclass::call(transformer, py::make_tuple(c[1]), kwargs));
      },
      "Sana: the transformer's prediction with the prompt's attention mask.");

  pyclass::def_function(
      m, "_pack_and_predict_flux", kPredictorSignature,
      [](Call& c) -> py::object {
        // The Flux encoding must hold three items: item 0 gives the prompt embeddings, item 1 the
        // pooled projections and item 2 the text ids.
        auto encoded = pyclass::unpack(c[2], 3);
        py::handle pipeline = c[0];
        py::handle latents = c[1];
        py::object shape = pyclass::getattr(latents, PYC_STR("shape"));
        // The latents must be four-dimensional, (B, C, H, W); any other rank raises on unpacking.
        auto dims = pyclass::unpack(shape, 4);
        const py::object &b = dims[0], &ch = dims[1], &h = dims[2], &w = dims[3];
        py::object two = py::int_(2);
        // The image ids are built for a grid of floor(H/2) by floor(W/2). Latents of 128 by 128
        // give a 64 by 64 grid.
        py::object half_h = pyclass::steal(PyNumber_FloorDivide(h.ptr(), two.ptr()));
        py::object half_w = pyclass::steal(PyNumber_FloorDivide(w.ptr(), two.ptr()));
        py::object prepare_ids = pyclass::getattr(pipeline, PYC_STR("_prepare_latent_image_ids"));
        py::object device = pyclass::getattr(latents, PYC_STR("device"));
        py::object image_ids = pyclass::call(
            prepare_ids,
            py::make_tuple(b, half_h, half_w, device, pyclass::getattr(latents, PYC_STR("dtype"))));
        py::dict pack_kwargs;
        pack_kwargs[PYC_STR("batch_size")] = b;
        pack_kwargs[PYC_STR("num_channels_latents")] = ch;
        pack_kwargs[PYC_STR("height")] = h;
        pack_kwargs[PYC_STR("width")] = w;
        // The full latent height and width are passed to `_pack_latents`, not the halves.
        py::object packed = pyclass::call(pyclass::getattr(pipeline, PYC_STR("_pack_latents")),
                                          py::make_tuple(latents), pack_kwargs);
        py::object transformer = pyclass::getattr(pipeline, PYC_STR("transformer"));
        py::object guidance = py::none();
        // Guidance is only built when the transformer's configuration has a truthy
        // `guidance_embeds`; otherwise None is passed.
        if (pyclass::truthy(pyclass::getattr(pyclass::getattr(transformer, PYC_STR("config")),
                                             PYC_STR("guidance_embeds")))) {
          py::object torch = module_global(PYC_STR("torch"));
          py::dict tensor_kwargs;
          tensor_kwargs[PYC_STR("device")] = device;
          py::list values;
          values.append(py::float_(3.5));
          // `torch.tensor([3.5])` has shape (1,). `expand(B)` makes it one value per sample
          // without copying.
          guidance = pyclass::call(pyclass::getattr(torch, PYC_STR("tensor")),
                                   py::make_tuple(values), tensor_kwargs);
          guidance = pyclass::call_method(guidance, PYC_STR("expand"), {b});
        }
        py::dict kwargs;
        kwargs[PYC_STR("hidden_states")] = packed;
        // The transformer takes timesteps in [0, 1]; training draws them in [0, 1000].
        kwargs[PYC_STR("timestep")] =
            pyclass::steal(PyNumber_TrueDivide(c[3].ptr(), py::int_(1000).ptr()));
        kwargs[PYC_STR("guidance")] = guidance;
        kwargs[PYC_STR("pooled_projections")] = encoded[1];
        kwargs[PYC_STR("encoder_hidden_states")] = encoded[0];
        kwargs[PYC_STR("txt_ids")] = encoded[2];
        kwargs[PYC_STR("img_ids")] = image_ids;
        kwargs[PYC_STR("return_dict")] = py::bool_(false);
        // The transformer is called with keywords only, and the prediction is item 0 of its
        // output.
        py::object prediction = first(pyclass::call(transformer, py::tuple(), kwargs));
        py::object channels = pyclass::getattr(
            pyclass::getattr(pyclass::getattr(pipeline, PYC_STR("vae")), PYC_STR("config")),
            PYC_STR("block_out_channels"));
        py::object exponent = pyclass::steal(
            PyNumber_Subtract(py::int_(py::len(channels)).ptr(), py::int_(1).ptr()));
        // The scale is 2 ** (len(block_out_channels) - 1). Four channel entries give 2 ** 3 = 8.
        py::object scale = pyclass::steal(PyNumber_Power(two.ptr(), exponent.ptr(), Py_None));
        py::dict unpack_kwargs;
        // Example: latent height 128 with scale 8 gives a pixel height of 1024, passed together
        // with the scale so that `_unpack_latents` can restore the (B, C, H, W) layout.
        unpack_kwargs[PYC_STR("height")] = mul(h, scale);
        unpack_kwargs[PYC_STR("width")] = mul(w, scale);
        unpack_kwargs[PYC_STR("vae_scale_factor")] = scale;
        return pyclass::call(pyclass::getattr(pipeline, PYC_STR("_unpack_latents")),
                             py::make_tuple(prediction), unpack_kwargs);
      },
      "Flux: packs the latents with their position ids, calls the transformer with timesteps "
      "in [0, 1] and guidance 3.5 where it embeds guidance, and unpacks the prediction.");
}
