// Tiếng Việt.
I18N_DICTS['vi'] = {
  zediz: {
    update: { available: 'Đã có phiên bản {ver}', open: 'Tải về', dismiss: 'Đóng' },
    picker: {
      title: 'Chọn avatar của bạn', sub: 'Chọn thứ sẽ hiển thị bạn trong phòng. Bạn có thể đổi bất cứ lúc nào.', src_window: 'Cửa sổ',
      src_camera: 'Camera', src_image: 'Hình ảnh', src_spout: 'Spout2', image_last: 'Hình trước đó', image_other: 'Hình khác…',
      later: 'Để sau', spout_applied: 'Đang hiển thị nguồn Spout2 {name}',
    },
    entry: {
      tagline: 'Gặp nhau bằng avatar và cùng phát trực tiếp', bg_c1_title: 'Màu thứ nhất', bg_c2_title: 'Màu thứ hai',
      dir_v: 'Dọc', dir_h: 'Ngang', dir_diag_dr: 'Chéo (xuống bên phải)', dir_diag_dl: 'Chéo (xuống bên trái)',
    },
    stream: {
      btn: 'Chế độ phát', btn_on: 'Đang ở chế độ phát', title: 'Cố định sân khấu và giữ khung hình gọn gàng để phát',
      banner: 'Không thể chỉnh sửa sân khấu ở chế độ phát. Hãy tắt chế độ phát trước.', release: 'Tắt',
      howto: 'Chế độ phát đang bật: hãy thu khung xem phát trong phần mềm phát trực tiếp. Nhấn “Tắt” để chỉnh sửa lại.',
      help_title: 'Cách dùng chế độ phát', fps: 'khung xem {fps} fps',
    },
    header: { not_joined: 'Chưa vào phòng', id_btn_title: 'Sao chép mã phòng', share_title: 'Sao chép liên kết mời', leave_title: 'Rời phòng', lock_title: 'Khóa' },
    toast: {
      not_joined: 'Bạn chưa vào phòng nào', code_copied: 'Đã sao chép mã phòng {code}', url_copied: 'Đã sao chép liên kết mời',
      no_camera: 'Không tìm thấy camera', no_spout: 'Chưa có nguồn Spout2. Avatar của bạn sẽ hiện ngay khi có nguồn bắt đầu.',
      no_clipboard_image: 'Không có hình ảnh trong bộ nhớ tạm',
    },
  },
  camcut: { failed: 'Tách nền thất bại và đã được tắt' },
  photo: { btn: 'Chụp ảnh', shoot: 'Chụp', saved: 'Đã lưu {name}', empty: 'Chưa có gì để lưu', failed: 'Không thể lưu ảnh' },
  entry: {
    tagline: 'Gặp nhau bằng avatar và cùng phát trực tiếp', name_label: 'Tên', name_ph: 'Tên hiển thị (tối đa 20)', title_label: 'Danh hiệu',
    title_ph: 'Danh hiệu (tối đa 30)', bg_label: 'Nền thẻ tên', bg_enable: 'Dùng nền', bg_grad: 'Chuyển màu', create_btn: 'Tạo phòng',
    or_divider: 'hoặc', code_label: 'Mã phòng', code_ph: 'Mã 6 ký tự', join_btn: 'Tham gia', guide_link: 'Hướng dẫn',
    legal_link: 'Điều khoản', contact_link: 'Cộng đồng',
  },
  reconnect: { heading: 'Mất kết nối. Đang kết nối lại…', btn: 'Kết nối lại ngay' },
  room: {
    role_guest: 'Thành viên', role_host: 'Chủ phòng', connecting: 'Đang kết nối…', leave: 'Rời phòng', mode_a: 'A Chung',
    mode_b: 'B Cá nhân', mode_c: 'C Chia sẻ màn hình', trim: 'Cắt', trim_confirm: 'Áp dụng', trim_cancel: 'Hủy',
  },
  guide: {
    snap: 'Bám theo hướng dẫn', hide: 'Ẩn hướng dẫn', showing: 'Hướng dẫn bố cục', show: 'Hiện hướng dẫn',
    toast_unmatched: 'Vẫn còn chỗ trống; hướng dẫn cho thấy vị trí của họ', image_failed: 'Chưa có bản xem trước, đã lưu không kèm hình',
  },
  roombg: {
    title: 'Nền phòng', too_large: 'Hình quá lớn ngay cả ở chất lượng thấp nhất', toast_offered: 'Đã đề xuất nền của bạn cho phòng',
    video_too_large: 'Video lớn hơn 8 MB', video_too_long: 'Video dài hơn 30 giây', video_too_big: 'Video lớn hơn 1920×1080',
    video_unreadable: 'Không đọc được video',
  },
  roomitem: {
    add: 'Thêm vật phẩm', you: 'Bạn', full: 'Bạn có thể đặt tối đa {n} vật phẩm', fail_type: 'Không dùng được loại tệp này',
    fail_size: 'Tệp quá lớn', fail_side: 'Hình quá lớn', fail_url: 'Không thể chuẩn bị hình', fail_decode: 'Không đọc được hình',
    need_room: 'Hãy vào phòng trước', remove: 'Gỡ bỏ', reset_size: 'Kích thước gốc',
  },
};
